#!/bin/sh
# Checks the shipped Prometheus rules with promtool: the file loads, and each alert fires on
# the series of velmorin.rules.test.yml meant to fire it and on no others. Without promtool
# (Debian's prometheus package, which scripts/setup --all installs) it exits 77: skipped.
# Usage: rules_test.sh
set -eu
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v promtool >/dev/null; then
  echo "promtool is not installed: the Prometheus rules are neither checked nor tested"
  exit 77
fi
promtool check rules "$here/../../packaging/prometheus/velmorin.rules.yml"
promtool test rules "$here/velmorin.rules.test.yml"
