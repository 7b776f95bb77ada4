#!/bin/sh
# The library exactly as it ships: installed with cmake --install into a
# scratch prefix, loaded by a C and a C++ front end built apart from the
# library against that prefix, which talk to the loopback release server
# through KESTAVOR_ZEL_MIRROR. The server must serve SERVE_DIR on PORT.
#
#   shipped_test.sh BUILD_DIR CONSUMER_SRC WORK_DIR SERVE_DIR PORT MAKE_RELEASE PLATFORM CC CXX FLAGS LIBDIR
set -eu
build=$1 consumer=$2 work=$3 serve=$4 port=$5 make_release=$6 platform=$7 cc=$8 cxx=$9
shift 9
flags=$1 libdir=$2
prefix=$work/prefix
lib=$prefix/$libdir
version=v14.21.3

fail() { echo "FAILED: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }
real=$(ls "$lib"/libkestavor-zel.so.*.*.* | head -n 1)

cmake -S "$consumer" -B "$work/consumer-build" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
      -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
      >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configuring the front ends"; }
grep -qF "kestavor-zel_DIR:PATH=$prefix/" "$work/consumer-build/CMakeCache.txt" \
  || fail "find_package(kestavor-zel) found a package outside $prefix"
cmake --build "$work/consumer-build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "building the front ends"; }

# The release on the server: the archive and a checksum list that names it.
case $platform in
  win-x64) archive=node-$version-win-x64.zip ;;
  *) archive=node-$version-linux-x64.tar.gz ;;
esac
release=$serve/dist/$version
mkdir -p "$release"
"$make_release" "$release" $version "$platform" || fail "making the release archive"
(cd "$release" && sha256sum "$archive" >SHASUMS256.txt.tmp && mv SHASUMS256.txt.tmp SHASUMS256.txt)
# The list signed by a throwaway key, trusted through KESTAVOR_ZEL_KEYRING,
# and a signature required: the installed library's installations succeed
# only when the helper installed beside it judges the signature good.
gnupg=$(mktemp -d /tmp/zel-shipped-gpg.XXXXXX)
g() { GNUPGHOME="$gnupg" gpg --batch --yes --quiet --pinentry-mode loopback --passphrase '' "$@" 2>/dev/null; }
g --quick-gen-key 'Shipped <shipped@test>' ed25519 sign never || fail "gpg could not make a key"
g --armor --export shipped@test >"$work/keyring.asc"
rm -f "$release/SHASUMS256.txt.sig"
g --detach-sign -o "$release/SHASUMS256.txt.sig.tmp" "$release/SHASUMS256.txt"
mv "$release/SHASUMS256.txt.sig.tmp" "$release/SHASUMS256.txt.sig"
GNUPGHOME="$gnupg" gpgconf --kill gpg-agent 2>/dev/null || true
rm -rf "$gnupg"
[ -x "$lib/kestavor-zel/zel-verifier" ] || fail "no signature helper installed at $lib/kestavor-zel/zel-verifier"
project=$work/project
mkdir -p "$project"
echo "${version#v}" >"$project/.node-version"

export KESTAVOR_ZEL_MIRROR="http://127.0.0.1:$port/dist"
export KESTAVOR_ZEL_KEYRING="$work/keyring.asc" KESTAVOR_ZEL_REQUIRE_SIGNATURE=1
unset LD_LIBRARY_PATH
for program in shipped_c shipped_cpp; do
  binary=$work/consumer-build/$program
  ldd "$binary" | grep -qF "=> $lib/libkestavor-zel.so.0 " || fail "$program does not load the installed library"
  extra=
  # Without a sanitizer runtime a C front end loads no C++ runtime.
  [ "$program" = shipped_c ] && [ -z "$flags" ] && extra=--no-libstdc++
  "$binary" "$work/root-$program" $version "$project" $extra || fail "$program"
done
rm -f "$release/SHASUMS256.txt.sig"

# The unwinder is the process's own: a callback's exception is unwound by
# the same libgcc_s that threw it, and the library carries no copy of it.
readelf -d "$real" | grep -q 'NEEDED.*\[libgcc_s\.so\.1\]' || fail "$real does not use libgcc_s.so.1"
if readelf -sW "$real" | awk '$7 != "UND" && $8 ~ /^_Unwind_/' | grep -q .; then
  fail "$real defines unwinder functions of its own"
fi
