#!/bin/sh
# Installs the build into a scratch DESTDIR and checks what an operator gets: the layout, the
# manual pages (clean for man --warnings, and listing the same options as each tool's --help),
# the systemd unit (its reload, and systemd-analyze verify and security, where systemd-analyze
# exists), the sysctl drop-in and --version. The build is installed twice: with the prefix it
# was configured with (by default /usr/local) and with /usr, as a package is; the unit must
# name the server each installs.
# Usage: install_test.sh BUILD_DIR
set -eu
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Where the unit, the sysctl drop-in and the log rotation land, and the server the unit starts,
# for each prefix: systemd reads units and sysctl drop-ins under both /usr and /usr/local.
configured_prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
for prefix in "$configured_prefix" /usr; do
  root=$scratch/root$(echo "$prefix" | tr / _)
  DESTDIR=$root cmake --install "$build" --prefix "$prefix" >/dev/null
  unit=$root$prefix/lib/systemd/system/velmorin@.service
  if [ -f "$unit" ]; then
    exec_start=$(sed -n 's/^ExecStart=\([^ ]*\) .*/\1/p' "$unit")
    [ "$exec_start" = "$prefix/sbin/velmorin" ] ||
      fail "prefix $prefix: the unit starts '$exec_start', not $prefix/sbin/velmorin"
    [ -x "$root$exec_start" ] || fail "prefix $prefix: the unit's server $exec_start is not installed"
  else
    fail "prefix $prefix: no unit in $prefix/lib/systemd/system"
  fi
  for path in $prefix/lib/sysctl.d/30-velmorin.conf /etc/logrotate.d/velmorin \
    /etc/velmorin/8000.conf.example; do
    [ -f "$root$path" ] || fail "prefix $prefix: $path is not installed"
  done
done

root=$scratch/root_usr
for path in usr/sbin/velmorin usr/bin/velmorin-image usr/bin/velmorin-box \
  usr/bin/velmorin-logstat usr/share/man/man8/velmorin.8.gz \
  usr/share/man/man1/velmorin-image.1.gz usr/share/man/man1/velmorin-box.1.gz \
  usr/share/man/man1/velmorin-logstat.1.gz usr/lib/systemd/system/velmorin@.service \
  usr/lib/sysctl.d/30-velmorin.conf \
  etc/logrotate.d/velmorin etc/velmorin/8000.conf.example usr/share/doc/velmorin/README.md \
  usr/share/doc/velmorin/examples/8000.conf usr/share/velmorin/velmorin.rules.yml; do
  [ -f "$root/$path" ] || fail "$path is not installed"
done
[ -f "$root/usr/share/doc/velmorin/LICENSE" ] || [ -f "$root/usr/share/doc/velmorin/copyright" ] ||
  fail "no licence in usr/share/doc/velmorin"
for program in usr/sbin/velmorin usr/bin/velmorin-image usr/bin/velmorin-box usr/bin/velmorin-logstat; do
  [ -x "$root/$program" ] || fail "$program is not executable"
done
unexpected=$(cd "$root" && find . -type f | grep -v -e '^./usr/' -e '^./etc/logrotate.d/velmorin$' \
  -e '^./etc/velmorin/8000.conf.example$' || true)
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

# A server that fails at start-up is restarted RestartSec apart: the start limit must be
# reached within its interval, or the unit never shows as failed.
unit_value() { sed -n "s/^$1=//p" "$root/usr/lib/systemd/system/velmorin@.service"; }
seconds() { case $1 in *min) echo $((${1%min} * 60)) ;; *s) echo "${1%s}" ;; *) echo "$1" ;; esac; }
restart_sec=$(seconds "$(unit_value RestartSec)")
interval=$(seconds "$(unit_value StartLimitIntervalSec)")
burst=$(unit_value StartLimitBurst)
[ -n "$restart_sec" ] && [ -n "$interval" ] && [ -n "$burst" ] &&
  [ $((restart_sec * burst)) -lt "$interval" ] ||
  fail "a failing server never reaches the start limit (RestartSec=$restart_sec s, $burst starts in $interval s)"

# systemctl reload makes the server reopen its log, as the log rotation does: the unit sends
# SIGHUP to the server (and systemd-analyze verify below checks that its program is there).
reload=$(unit_value ExecReload)
case $reload in
  *' -HUP $MAINPID') ;;
  *) fail "the unit's ExecReload is '$reload', not SIGHUP to the server" ;;
esac

if command -v systemd-analyze >/dev/null; then
  # verify needs the unit's program in place; run it against the scratch root.
  units=$scratch/units
  mkdir -p "$units"
  sed "s|/usr/sbin/velmorin|$root/usr/sbin/velmorin|" "$root/usr/lib/systemd/system/velmorin@.service" \
    >"$units/velmorin@.service"
  verified=$(cd "$units" && SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no \
    "$units/velmorin@8000.service" 2>&1 |
    grep -v -e 'velmorin@8000.service: Failed to load environment files' || true)
  [ -z "$verified" ] || fail "systemd-analyze verify: $verified"
  # The exposure the unit leaves, on systemd's scale of 0 (none) to 10: at most 1.5.
  exposure=$(cd "$units" && SYSTEMD_LOG_LEVEL=err systemd-analyze security --offline=yes --no-pager \
    "$units/velmorin@8000.service" 2>&1 | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  if [ -z "$exposure" ]; then
    fail "systemd-analyze security gave no exposure level"
  elif ! awk -v e="$exposure" 'BEGIN { exit !(e <= 1.5) }'; then
    fail "the unit's exposure is $exposure, more than 1.5"
  fi
else
  echo "systemd-analyze is not installed: the unit is not verified"
fi

[ "$failures" -eq 0 ] || exit 1
echo "install layout, manual pages and unit: all checked"
