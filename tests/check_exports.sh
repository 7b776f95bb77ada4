#!/bin/sh
# Fails when the shared library defines a dynamic symbol other than the
# library's entry points (the version node that the linker script names is an
# absolute symbol and not a function or object), or when it calls mprotect:
# it never changes another library's memory.
set -eu
lib=$1
allowed='^(zel_init|zel_cleanup|zel_last_error|zel_semver_compare|zel_list_remote_json|zel_get_current_version|zel_list_installed_json|zel_use|zel_ensure_user_path|zel_install|zel_uninstall|zel_detect_version_from_dir)$'
extra=$(nm -D --defined-only "$lib" | awk '$2 != "A" {sub(/@.*/, "", $3); print $3}' | grep -v -E "$allowed" || true)
if [ -n "$extra" ]; then
  echo "$lib exports more than the entry points:"
  echo "$extra"
  exit 1
fi
if nm -D --undefined-only "$lib" | grep -q -w 'mprotect'; then
  echo "$lib calls mprotect"
  exit 1
fi
count=$(nm -D --defined-only "$lib" | awk '$2 == "T" {sub(/@.*/, "", $3); print $3}' | grep -c -E "$allowed" || true)
soname=$(readelf -d "$lib" | sed -n 's/.*SONAME.*\[\(.*\)\].*/\1/p')
echo "$lib: $count entry points exported, SONAME $soname"
[ "$soname" = "libkestavor-zel.so.0" ]
