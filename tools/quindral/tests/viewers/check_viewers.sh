#!/usr/bin/env bash
# Exports a synthetic multi-thread trace (interleaved buffers of 6 threads,
# nested scopes) to JSON and loads it, unmodified, into
#   - the DevTools Performance panel's trace engine (@paulirish/trace_engine, in Node), and
#   - speedscope (in headless Chromium, served from 127.0.0.1 only),
# then checks that each reports no nesting complaint and that each thread's
# slices (name, start, depth) are the trace's own, as `quindral dump` shows
# them. It also exports scopes named like every event the trace engine knows
# of its own, and a stray exit, and checks that the engine shows them all.
# Then it runs `quindral view` on the trace and on the export against a
# stand-in for Perfetto UI in the same Chromium, which checks the handshake
# and the bytes posted. Run it by hand or from CI:
#
#     tools/quindral/tests/viewers/check_viewers.sh [BUILD_DIR]
#
# The npm packages (versions pinned in package-lock.json) go into
# node_modules beside this script. Without npm or Chromium it says so and
# exits 0; it installs Debian's chromium when missing and run as root.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SRC=$(cd "$HERE/../../../.." && pwd)
BUILD=$(realpath -m "${1:-$SRC/build}")
WORK=$(mktemp -d /tmp/quindral-viewers.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

say() { printf '== %s\n' "$*"; }
skip() { printf 'SKIPPED: viewer checks: %s\n' "$*"; exit 0; }

command -v node >/dev/null && command -v npm >/dev/null || skip "node and npm are not installed"
CHROMIUM=$(command -v chromium || true)
if [[ -z $CHROMIUM && $(id -u) -eq 0 ]] && command -v apt-get >/dev/null; then
    say "installing chromium"
    { apt-get update -qq && apt-get install -y -qq chromium >/dev/null; } || true
    CHROMIUM=$(command -v chromium || true)
fi
[[ -n $CHROMIUM ]] || skip "chromium is not installed and could not be"

say "installing the viewers (npm ci)"
if ! (cd "$HERE" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --silent --no-audit --no-fund >/dev/null); then
    (cd "$HERE" && npm ping >/dev/null 2>&1) || skip "npm cannot reach its registry"
    echo "FAIL: npm ci could not install the pinned packages" >&2
    exit 1
fi

say "building quindral in $BUILD"
if [[ ! -f $BUILD/CMakeCache.txt ]]; then cmake -S "$SRC" -B "$BUILD" -G Ninja >/dev/null; fi
cmake --build "$BUILD" --target quindral_cli quindral_gen >/dev/null
QUINDRAL=$BUILD/tools/quindral/quindral

"$BUILD/tools/quindral/bench/quindral_gen" "$WORK/t.trace" --mb 2 --threads 6 >/dev/null
"$QUINDRAL" export "$WORK/t.trace" -o "$WORK/t.json"
say "export: $(stat -c %s "$WORK/t.json") bytes"

status=0
node "$HERE/check_trace_engine.mjs" "$QUINDRAL" "$WORK/t.trace" "$WORK/t.json" || status=1
node "$HERE/check_engine_names.mjs" "$QUINDRAL" "$WORK" || status=1
timeout 300 node "$HERE/check_speedscope.mjs" "$QUINDRAL" "$WORK/t.trace" "$WORK/t.json" "$CHROMIUM" || status=1
if [[ $status -ne 0 ]]; then
    echo "FAIL: a viewer does not load the export as the trace has it" >&2
    exit 1
fi
say "both viewers nest every scope as the trace does"
if ! timeout 300 node "$HERE/check_view.mjs" "$QUINDRAL" "$WORK/t.trace" "$WORK/t.json" "$CHROMIUM"; then
    echo "FAIL: quindral view did not hand the file over whole" >&2
    exit 1
fi
say "quindral view hands traces and exports over to the UI"
