#!/usr/bin/env bash
# Installs the Debian packages from dist/ on this machine with apt-get, uses
# them as a user would, purges them and checks that nothing is left behind.
# Needs root (CI runs as root); exits 77, a skip, otherwise. Output is read
# whole before it is matched: a grep -q that stops early would break the
# writer's pipe, which pipefail takes for a failure.
#   check-packages.sh SOURCE_DIR VERSION WORK_DIR
set -euo pipefail
source_dir=$1
version=$2
work=$3
packages=(libkorlink0 libkorlink-dev korlink-tools korlink-console python3-korlink)

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: installing packages needs root"
  exit 77
fi

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

debs=()
for package in "${packages[@]}"; do
  deb=$(ls "$source_dir/dist/${package}_${version}"_*.deb 2>/dev/null || true)
  [ -n "$deb" ] || fail "no $package $version in dist/: run scripts/make-packages first"
  debs+=("$deb")
done
for package in "${packages[@]}"; do
  if [[ $(dpkg-query -W -f='${Status}' "$package" 2>/dev/null) == *" installed" ]]; then
    fail "$package is installed already; this test would remove it"
  fi
done

echo "=== lintian"
lintian --fail-on error "${debs[@]}" ||
  fail "lintian reports errors"

rm -rf "$work" && mkdir -p "$work/home"
cd "$work"

# What the packages hold, and which of their directories are there before.
for deb in "${debs[@]}"; do
  dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|; s|/$||' | grep -v '^/*$'
done | sort -u >contents
while read -r path; do
  [ -d "$path" ] && echo "$path"
done <contents >dirs-before || true

# Another apt-get or dpkg on the machine holds the lock for a while: wait for
# it, within a bound, rather than fail at once.
apt() {
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 -y -qq "$@"
}
purge() {
  apt purge "${packages[@]}" >/dev/null 2>&1 || true
}
trap purge EXIT

echo "=== apt-get install ./dist/*.deb"
debs_relative=()
for deb in "${debs[@]}"; do
  debs_relative+=("./dist/${deb##*/}")
done
(cd "$source_dir" && apt install "${debs_relative[@]}") >install.log 2>&1 ||
  { cat install.log; fail "apt-get install"; }

unset LD_LIBRARY_PATH XDG_CONFIG_HOME KORLINK_TRACE KORLINK_LIBRARY PYTHONPATH PKG_CONFIG_PATH
export HOME=$work/home PATH=/usr/bin:/bin

echo "=== versions"
for tool in korlink korvane-sim; do
  [ "$(command -v $tool)" = "/usr/bin/$tool" ] || fail "$tool is not the installed one"
  [ "$($tool --version)" = "$version" ] || fail "$tool --version: $($tool --version)"
done

echo "=== korlink scan with the example probe file"
mkdir -p ~/.config/korvane && cp /usr/share/korlink/korvane.prb ~/.config/korvane/
korlink scan >scan.out
[ "$(tail -n 1 scan.out)" = "3 links open from $HOME/.config/korvane/korvane.prb" ] ||
  { cat scan.out; fail "korlink scan"; }

echo "=== a C program built with pkg-config, run without rpath or LD_LIBRARY_PATH"
cat >version.c <<'CODE'
#include <stdio.h>
#include <korlink.h>

int main(void)
{
  char name[KORLINK_NAME_CAPACITY];
  LinkInit();
  LinkLoadProbe("korvane.prb");
  const int32_t count = LinkScan(100);
  LinkName(0, name);
  LinkDone();
  printf("%s %d %s\n", LinkVersion(), count, name);
  return 0;
}
CODE
# shellcheck disable=SC2046
cc -std=c11 -Wall -Werror version.c -o version $(pkg-config --cflags --libs korlink)
! grep -Eq 'RPATH|RUNPATH' <<<"$(readelf -d version)" || fail "the program records a library path"
[ "$(./version)" = "$version 3 NIL:QM001003:SIMULATE:TALVENOR" ] || fail "C program: $(./version)"
loaded=$(ldd version)
grep -Eq "libkorlink.so.0 => (/usr)?/lib/" <<<"$loaded" || fail "the C program loads: $loaded"

echo "=== a CMake project with find_package"
cmake -S "$source_dir/tests/install/consumer" -B consumer >/dev/null
cmake --build consumer >/dev/null
./consumer/consumer >/dev/null
./consumer/consumer_static >/dev/null

echo "=== python3 -c 'import korlink'"
/usr/bin/python3 -c "import korlink"
# The library the system's search finds, as Debian's python3 maps it.
PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 - "/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/libkorlink.so.$version" <<'CODE' ||
import sys
import korlink
with open("/proc/self/maps") as maps:
    mapped = {line.split()[-1] for line in maps if "libkorlink" in line}
assert mapped == {sys.argv[1]}, f"python3 maps {mapped} from {korlink.library_path}"
CODE
  fail "python3 does not load the system's library"
python_version=$(/usr/bin/python3 -c "import korlink; print(getattr(korlink, '__version__', '$version'))")
[ "$python_version" = "$version" ] || fail "korlink.__version__ is $python_version"
/usr/bin/python3 -m korlink scan >python-scan.out
[ "$(head -n 1 python-scan.out)" = "[0] NIL:QM001003:SIMULATE:TALVENOR" ] || fail "python3 -m korlink scan"
# The PyVISA backend ships in the package, which does not need PyVISA.
depends=$(dpkg-query -W -f='${Depends}' python3-korlink)
[[ $depends != *pyvisa* ]] || fail "python3-korlink depends on PyVISA: $depends"
[ -f /usr/lib/python3/dist-packages/pyvisa_korlink/__init__.py ] || fail "no pyvisa_korlink in python3-korlink"
if /usr/bin/python3 -c "import pyvisa" 2>/dev/null; then
  /usr/bin/python3 -c 'import pyvisa; print(pyvisa.ResourceManager("@korlink").list_resources())' >pyvisa.out
  [[ $(<pyvisa.out) == *"KORLINK::NIL:QM001003:SIMULATE:TALVENOR::INSTR"* ]] || fail "PyVISA with @korlink: $(<pyvisa.out)"
fi

echo "=== manual pages and completion"
for page in "1 korlink" "1 korvane-sim" "1 korlink-console" "5 korvane.prb"; do
  # shellcheck disable=SC2086
  file=$(man -w $page) || fail "no manual page $page"
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man $page: $warnings"
done
[ -f "$(pkg-config --variable=completionsdir bash-completion)/korlink" ] || fail "no bash completion"

echo "=== the korlink-serve service's user and configuration"
groups=$(id -nG korlink-serve) || fail "no user korlink-serve"
[[ " $groups " == *" dialout "* ]] || fail "korlink-serve is not in dialout: $groups"
[ -f /etc/korvane/serve.conf ] || fail "no /etc/korvane/serve.conf"
conffiles=$(dpkg-query -W -f='${Conffiles}' korlink-tools)
[[ $conffiles == *"/etc/korvane/serve.conf "* ]] || fail "serve.conf is not a conffile: $conffiles"

echo "=== apt-get purge"
trap - EXIT
apt purge "${packages[@]}" >purge.log 2>&1 ||
  { cat purge.log; fail "apt-get purge"; }
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [ -z "$status" ] || [ "$status" = "unknown ok not-installed" ] || fail "$package is still known to dpkg: $status"
  ! ls /var/lib/dpkg/info/"$package".* >/dev/null 2>&1 || fail "dpkg still holds files of $package"
done
left=$(while read -r path; do
  if [ -e "$path" ] || [ -L "$path" ]; then
    grep -qxF "$path" dirs-before || echo "$path"
  fi
done <contents)
[ -z "$left" ] || fail "left behind after purge: $left"
echo "packages installed, used and purged without a trace"
