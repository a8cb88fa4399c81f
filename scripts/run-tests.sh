#!/usr/bin/env bash
# Runs every test suite against the build in $1 and fails if any failed;
# all suites run even when an earlier one fails.
set -uo pipefail
build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
status=0

echo "== unit tests"
(cd "$build" && ctest --output-on-failure -j2) || status=1

echo "== system tests"
TARNQUILL_BIN=$(cd "$build" && pwd)/tarnquill node --test "$top"/tests/system/*.test.mjs || status=1

echo "== VM tests (the engine against a real kernel's WireGuard)"
"$top"/tests/vm/run.sh "$build" || status=1

exit $status
