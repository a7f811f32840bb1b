#!/bin/sh
# Installs the build into a scratch DESTDIR and checks what an operator gets: the layout, the
# manual pages (clean for man --warnings, and listing the same options as each tool's --help),
# the systemd unit (systemd-analyze verify, where systemd-analyze exists) and --version.
# Usage: install_test.sh BUILD_DIR SYSCONF_DIR
set -eu
build=$1
sysconf=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

DESTDIR=$scratch/root cmake --install "$build" --prefix /usr >/dev/null
root=$scratch/root
for path in usr/sbin/velmorin usr/bin/velmorin-image usr/bin/velmorin-box \
  usr/bin/velmorin-logstat usr/share/man/man8/velmorin.8.gz \
  usr/share/man/man1/velmorin-image.1.gz usr/share/man/man1/velmorin-box.1.gz \
  usr/share/man/man1/velmorin-logstat.1.gz usr/lib/systemd/system/velmorin@.service \
  "${sysconf#/}/logrotate.d/velmorin" usr/share/doc/velmorin/README.md \
  usr/share/doc/velmorin/examples/8000.conf; do
  [ -f "$root/$path" ] || fail "$path is not installed"
done
[ -f "$root/usr/share/doc/velmorin/LICENSE" ] || [ -f "$root/usr/share/doc/velmorin/copyright" ] ||
  fail "no licence in usr/share/doc/velmorin"
for program in usr/sbin/velmorin usr/bin/velmorin-image usr/bin/velmorin-box usr/bin/velmorin-logstat; do
  [ -x "$root/$program" ] || fail "$program is not executable"
done
unexpected=$(cd "$root" && find . -type f | grep -v -e '^./usr/' -e "^.$sysconf/logrotate.d/velmorin\$" || true)
[ -z "$unexpected" ] || fail "installed outside the prefix: $unexpected"

# The banner stays as it is whatever the package version; the tools tell the package version.
version=$(sed -n 's/.*kPackageVersion = "\(.*\)";/\1/p' "$build/generated/velmorin_version.h")
banner=$("$root/usr/sbin/velmorin" 2>/dev/null | head -n 1 || true)
[ "$banner" = "velmorin version 2.0" ] || fail "server banner is '$banner'"
for tool in velmorin-image velmorin-logstat; do
  said=$("$root/usr/bin/$tool" --version)
  [ "$said" = "$tool $version" ] || fail "$tool --version says '$said'"
done

# Every page is clean for man, and names the options its program's --help names (and the
# server's page every switch of its usage text).
options_of() { grep -o -e '--[a-z0-9][a-z0-9-]*' | sort -u; }
for page in "$root"/usr/share/man/man*/*.gz; do
  warnings=$(man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man --warnings on $(basename "$page"): $warnings"
done
for tool in velmorin-image velmorin-box velmorin-logstat; do
  from_help=$("$root/usr/bin/$tool" --help | options_of)
  from_page=$(zcat "$root/usr/share/man/man1/$tool.1.gz" | sed 's/\\-/-/g' | options_of)
  [ "$from_help" = "$from_page" ] ||
    fail "$tool: --help and the manual page differ in options: $(echo "$from_help" | tr '\n' ' ') / $(echo "$from_page" | tr '\n' ' ')"
done
switches=$("$root/usr/sbin/velmorin" 2>/dev/null | grep "$(printf '^\t-')" | grep -o -e '-[a-z][a-z0-9]*' | sort -u)
page_text=$(zcat "$root/usr/share/man/man8/velmorin.8.gz" | sed 's/\\-/-/g; s/\\f[BIR]//g')
for switch in $switches; do
  echo "$page_text" | grep -q -e "$switch" || fail "velmorin(8) does not describe $switch"
done

if command -v systemd-analyze >/dev/null; then
  # verify needs the unit's program in place; run it against the scratch root.
  units=$scratch/units
  mkdir -p "$units"
  sed "s|/usr/sbin/velmorin|$root/usr/sbin/velmorin|" "$root/usr/lib/systemd/system/velmorin@.service" \
    >"$units/velmorin@.service"
  verified=$(cd "$units" && SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no \
    "$units/velmorin@8000.service" 2>&1 | grep -v -e 'velmorin@8000.service: Failed to load environment files' \
      -e 'ConditionPathExists' || true)
  [ -z "$verified" ] || fail "systemd-analyze verify: $verified"
else
  echo "systemd-analyze is not installed: the unit is not verified"
fi

[ "$failures" -eq 0 ] || exit 1
echo "install layout, manual pages and unit: all checked"
