#!/bin/sh
# Installs the build tree into a scratch prefix, checks what landed there, and
# builds and runs a tiny C consumer against it twice: once as a CMake project
# with find_package(kestavor-zel), once with the flags of pkg-config.
#
#   package_test.sh BUILD_DIR CONSUMER_SRC WORK_DIR CC CFLAGS LIBDIR INCLUDEDIR
set -eu
build=$1 consumer=$2 work=$3 cc=$4 cflags=$5 libdir=$6 includedir=$7
prefix=$work/prefix

fail() { echo "FAILED: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
# The library's own components; the front end is not needed by a consumer.
for component in runtime development; do
  cmake --install "$build" --prefix "$prefix" --component $component >>"$work/install.log" \
    || { cat "$work/install.log"; fail "cmake --install --component $component"; }
done

# The library under its real name, its SONAME and the development link name.
lib=$prefix/$libdir
real=$(ls "$lib"/libkestavor-zel.so.*.*.* 2>/dev/null | head -n 1)
[ -n "$real" ] && [ -f "$real" ] && [ ! -L "$real" ] || fail "no versioned libkestavor-zel.so.X.Y.Z in $lib"
[ -L "$lib/libkestavor-zel.so.0" ] || fail "no SONAME link libkestavor-zel.so.0"
[ -L "$lib/libkestavor-zel.so" ] || fail "no link libkestavor-zel.so"
[ "$(readlink -f "$lib/libkestavor-zel.so")" = "$(readlink -f "$real")" ] || fail "libkestavor-zel.so leads elsewhere"
readelf -d "$real" | grep -q 'SONAME.*\[libkestavor-zel\.so\.0\]' || fail "SONAME is not libkestavor-zel.so.0"
[ -f "$prefix/$includedir/kestavor-zel.h" ] || fail "header not installed"

# The consumers link the library by its SONAME and run with the installed copy.
check_consumer() {  # program how
  readelf -d "$1" | grep -q 'NEEDED.*\[libkestavor-zel\.so\.0\]' || fail "$2: does not need libkestavor-zel.so.0"
  root=$work/root-$2
  out=$(LD_LIBRARY_PATH=$lib "$1" "$root") || fail "$2: consumer failed: $out"
  [ "$out" = "consumer: ok" ] || fail "$2: consumer printed: $out"
  [ -d "$root/versions" ] || fail "$2: the installed library did not create its storage root"
}

# CMake: the package in the prefix, and no other, provides the imported target.
cmake -S "$consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$cflags" \
      >"$work/cmake-configure.log" 2>&1 || { cat "$work/cmake-configure.log"; fail "configuring the CMake consumer"; }
grep -qF "kestavor-zel_DIR:PATH=$prefix/" "$work/cmake-build/CMakeCache.txt" \
  || fail "find_package(kestavor-zel) found a package outside $prefix"
cmake --build "$work/cmake-build" >"$work/cmake-build.log" 2>&1 \
  || { cat "$work/cmake-build.log"; fail "building the CMake consumer"; }
check_consumer "$work/cmake-build/consumer" cmake

# pkg-config, looking only at the prefix.
export PKG_CONFIG_PATH="$lib/pkgconfig"
export PKG_CONFIG_LIBDIR="$lib/pkgconfig"
pcflags=$(pkg-config --cflags --libs kestavor-zel) || fail "pkg-config does not know kestavor-zel"
[ "$(pkg-config --modversion kestavor-zel)" = "$(basename "$real" | sed 's/^libkestavor-zel\.so\.//')" ] \
  || fail "pkg-config's version differs from the library's"
# shellcheck disable=SC2086 # the flags are words
"$cc" $cflags -std=c99 -Wall -Wextra -pedantic -Werror "$consumer/consumer.c" -o "$work/consumer-pc" $pcflags \
  || fail "compiling with: $pcflags"
check_consumer "$work/consumer-pc" pkg-config
# The front end, installed: zel finds the library and its JSON module in the
# prefix (ls reads the library's JSON listing).
cmake --install "$build" --prefix "$prefix" --component cli >>"$work/install.log" \
  || { cat "$work/install.log"; fail "cmake --install --component cli"; }
mkdir -p "$work/root-zel/versions/v1.2.3"
out=$(env -u LD_LIBRARY_PATH "$prefix/bin/zel" --root "$work/root-zel" ls 2>&1) || fail "installed zel ls: $out"
[ "$out" = "  v1.2.3" ] || fail "installed zel ls printed: $out"
echo "package: both consumers built and ran against $prefix, and so did zel"
