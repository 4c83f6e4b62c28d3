#!/bin/sh
# Installs the built tree into a scratch prefix and builds programs against it.
#   check-install.sh tree     BUILD_DIR PREFIX
#   check-install.sh pkgconfig SOURCE_DIR PREFIX WORK_DIR
#   check-install.sh package   SOURCE_DIR PREFIX WORK_DIR
#   check-install.sh symbols   SOURCE_DIR LIBRARY
# SANITIZE_FLAGS, when set, is added to every compile and link (sanitizer builds).
# CMAKE and CC name the tools of the build under test.
set -eu
CMAKE=${CMAKE:-cmake}
CC=${CC:-cc}
mode=$1
prefix=$3

case "$mode" in
tree)
  rm -rf "$prefix"
  "$CMAKE" --install "$2" --prefix "$prefix" >/dev/null
  for f in include/korlink.h include/korlink/KorCon/KorLinkApi.h include/korlink/KorCon/KorExport.h \
           share/korlink/korvane.prb bin/korlink; do
    test -e "$prefix/$f" || { echo "missing after install: $f"; exit 1; }
  done
  for f in libkorlink.so libkorlink.a pkgconfig/korlink.pc cmake/KorLink/KorLinkConfig.cmake; do
    ls "$prefix"/lib*/$f >/dev/null 2>&1 || ls "$prefix"/lib*/*/$f >/dev/null 2>&1 ||
      { echo "missing after install: lib/$f"; exit 1; }
  done
  ;;
pkgconfig)
  work=$4
  rm -rf "$work" && mkdir -p "$work"
  PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name korlink.pc | head -n 1)")
  export PKG_CONFIG_PATH
  libdir=$(pkg-config --variable=libdir korlink)
  # shellcheck disable=SC2046
  "$CC" -std=c11 -Wall -Werror ${SANITIZE_FLAGS:-} "$2/tests/install/hello.c" -o "$work/hello" \
    $(pkg-config --cflags --libs korlink)
  LD_LIBRARY_PATH=$libdir "$work/hello"
  # shellcheck disable=SC2046
  "$CC" -std=c11 -Wall -Werror ${SANITIZE_FLAGS:-} "$2/tests/install/hello.c" -o "$work/hello-static" \
    $(pkg-config --cflags korlink) $(pkg-config --static --libs korlink | sed "s|-lkorlink|$libdir/libkorlink.a|")
  "$work/hello-static"
  ;;
package)
  work=$4
  rm -rf "$work"
  "$CMAKE" -S "$2/tests/install/consumer" -B "$work" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_FLAGS="${SANITIZE_FLAGS:-}" -DCMAKE_EXE_LINKER_FLAGS="${SANITIZE_FLAGS:-}" >/dev/null
  "$CMAKE" --build "$work" >/dev/null
  "$work/consumer"
  "$work/consumer_static"
  ;;
symbols)
  # Exactly the entry points leave the shared library.
  nm -D --defined-only "$3" | c++filt | awk '{ $1=""; $2=""; sub(/^  /,""); print }' | LC_ALL=C sort |
    diff -u "$2/tests/install/exported-symbols.txt" -
  ;;
*)
  echo "unknown mode $mode"
  exit 2
  ;;
esac
