#!/bin/sh
# Installs the built tree into a scratch prefix and builds programs against it.
#   check-install.sh tree     BUILD_DIR PREFIX
#   check-install.sh pkgconfig SOURCE_DIR PREFIX WORK_DIR
#   check-install.sh package   SOURCE_DIR PREFIX WORK_DIR
#   check-install.sh symbols   SOURCE_DIR LIBRARY (and debian/libkorlink0.symbols)
#   check-install.sh readme    SOURCE_DIR PREFIX WORK_DIR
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
readme)
  # What README.md tells a newcomer, word for word: its C example built with
  # its commands (the prefix in place of /opt/korlink), then run without
  # LD_LIBRARY_PATH, first with no probe file, then with the example copied
  # where the README says; and the installed tool on the same file.
  source=$2
  work=$4
  rm -rf "$work" && mkdir -p "$work/home"
  cd "$work"
  unset LD_LIBRARY_PATH XDG_CONFIG_HOME KORLINK_TRACE
  export HOME="$work/home"
  awk '/^```c$/ { keep = 1; next } keep && /^```$/ { exit } keep' "$source/README.md" > hello.c
  # The first shell block after the C example builds it.
  awk '/^```c$/ { seen = 1 } seen && /^```sh$/ { keep = 1; next } keep && /^```$/ { exit } keep' \
    "$source/README.md" | grep -v '^\./hello' | sed "s|/opt/korlink|$prefix|g" |
    sed 's|^cc |"$CC" ${SANITIZE_FLAGS:-} |' > build-hello.sh
  grep -q 'pkg-config' build-hello.sh || { echo "README: no build commands after the C example"; exit 1; }
  . ./build-hello.sh

  default_port=""
  for port in /dev/ttyUSB0 /dev/ttyUSB1 /dev/ttyUSB2; do
    [ -e "$port" ] && default_port=$port
  done
  if [ -n "$default_port" ]; then
    echo "skipping the run without a probe file: it would try this machine's $default_port"
  else
    status=0
    ./hello >out 2>err || status=$?
    [ "$status" -eq 1 ] || { echo "hello without a probe file: exit $status"; cat out err; exit 1; }
    grep -q 'no korvane.prb' err && grep -q 'no instrument answered' err ||
      { echo "hello without a probe file does not say why:"; cat err; exit 1; }
  fi

  eval "$(awk '/^mkdir -p ~\/.config\/korvane && cp \/opt\/korlink/' "$source/README.md" |
    sed "s|/opt/korlink|$prefix|g; s|~|\$HOME|g")"
  ./hello >out
  printf '%s\n' "NIL:QM001003:SIMULATE:TALVENOR is QM001003" "NIL:QN000120:BENCH-02:NORDLAB_ is QN000120" \
    "NIL:QM002417:BENCH-03:TALVENOR is QM002417" | diff -u - out

  "$prefix/bin/korlink" scan >out
  tail -n 1 out | grep -qx "3 links open from $HOME/.config/korvane/korvane.prb" ||
    { echo "installed korlink:"; cat out; exit 1; }

  # The installed Python package, run as the README runs it for a prefix of
  # its own. A sanitized library cannot be loaded into a plain interpreter.
  if [ -n "${SANITIZE_FLAGS:-}" ]; then
    echo "skipping the Python example: the library is built with $SANITIZE_FLAGS"
  else
    python_line=$(grep '^XDG_CONFIG_HOME=.* PYTHONPATH=/opt/korlink/' "$source/README.md" |
      sed "s|/opt/korlink|$prefix|g")
    [ -n "$python_line" ] || { echo "README: no command for the installed Python package"; exit 1; }
    # Debian's interpreter, which sees the package directory the install chose.
    (cd "$source" && PATH=/usr/bin:/bin:$PATH && eval "$python_line") >out
    head -n 1 out | grep -qx "\[0\] NIL:QM001003:SIMULATE:TALVENOR" ||
      { echo "installed Python package:"; cat out; exit 1; }
  fi
  ;;
symbols)
  # Exactly the entry points leave the shared library, and the Debian symbols
  # file of libkorlink0 names each of them, so a package built against one
  # gets the right dependency.
  nm -D --defined-only "$3" | c++filt | awk '{ $1=""; $2=""; sub(/^  /,""); print }' | LC_ALL=C sort |
    diff -u "$2/tests/install/exported-symbols.txt" -
  sed -n 's/^ \([^@]*\)@Base .*/\1/p' "$2/debian/libkorlink0.symbols" | c++filt | LC_ALL=C sort |
    diff -u "$2/tests/install/exported-symbols.txt" -
  ;;
*)
  echo "unknown mode $mode"
  exit 2
  ;;
esac
