#!/usr/bin/env bash
# Records a real trace from the threads example, exports it to JSON and loads
# the file, unmodified, into speedscope in headless Chromium. Fails when the
# import fails or speedscope reports scopes it could not nest. Run by hand:
#
#     tools/quindral/tests/viewers/check_speedscope.sh [BUILD_DIR]
#
# Installs chromium (apt) and speedscope (npm, into a temporary folder) when
# missing. Everything is served from 127.0.0.1 only. The screenshot and the
# browser's log stay in the work folder printed at the end.
set -euo pipefail

SPEEDSCOPE_VERSION=1.25.0
SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../../.." && pwd)
BUILD=${1:-/tmp/viewer-build}
WORK=$(mktemp -d /tmp/quindral-speedscope.XXXXXX)
SERVER_PID=

cleanup() {
    if [[ -n $SERVER_PID ]]; then kill "$SERVER_PID" 2>/dev/null || true; fi
    rm -rf "$WORK/profile" "$WORK/npm"
}
trap cleanup EXIT

say() { printf '== %s\n' "$*"; }
fail() { printf 'FAIL: %s\n' "$*" >&2; printf 'work folder: %s\n' "$WORK" >&2; exit 1; }

if ! command -v chromium >/dev/null; then
    say "installing chromium"
    apt-get update -qq && apt-get install -y -qq chromium >/dev/null
fi
command -v npm >/dev/null || fail "npm is needed to install speedscope"

say "building in $BUILD"
cmake -S "$SRC" -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" --target quindral_cli quindral_example_threads quindral >/dev/null

say "recording the threads example"
(
    cd "$WORK"
    "$BUILD/tools/quindral/quindral" record -o t.trace --wait-timeout 30 --quiet &
    recorder=$!
    "$BUILD/examples/quindral_example_threads" 4 50 >/dev/null
    wait "$recorder"
)
"$BUILD/tools/quindral/quindral" export "$WORK/t.trace" -o "$WORK/out.json"

say "installing speedscope $SPEEDSCOPE_VERSION"
mkdir -p "$WORK/npm" "$WORK/site"
(cd "$WORK/npm" && npm install --silent --no-audit --no-fund "speedscope@$SPEEDSCOPE_VERSION" >/dev/null)
cp -r "$WORK/npm/node_modules/speedscope/dist/release/." "$WORK/site/"
cp "$WORK/out.json" "$WORK/site/out.json"

PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -m http.server "$PORT" --bind 127.0.0.1 --directory "$WORK/site" >"$WORK/http.log" 2>&1 &
SERVER_PID=$!
for _ in $(seq 50); do
    python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$PORT/index.html')" 2>/dev/null && break
    sleep 0.1
done

URL="http://127.0.0.1:$PORT/index.html#profileURL=http://127.0.0.1:$PORT/out.json"
flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
       --disable-component-update --disable-sync --window-size=1600,1000 --virtual-time-budget=15000
       --enable-logging=stderr --v=0)
[[ $(id -u) -eq 0 ]] && flags+=(--no-sandbox)

browse() {  # browse LOG ARGS...: a fresh profile for every run
    local log=$1
    shift
    rm -rf "$WORK/profile"
    mkdir "$WORK/profile"
    timeout 180 chromium "${flags[@]}" --user-data-dir="$WORK/profile" "$@" 2>"$log"
}

say "loading in headless chromium"
browse "$WORK/dom.log" --dump-dom "$URL" >"$WORK/dom.html" || fail "chromium failed (see $WORK/dom.log)"
browse "$WORK/screenshot.log" --screenshot="$WORK/speedscope.png" "$URL" >/dev/null ||
    fail "chromium failed (see $WORK/screenshot.log)"

title=$(grep -o '<title>[^<]*' "$WORK/dom.html" | head -n 1 | sed 's/<title>//')
console=$(grep 'CONSOLE' "$WORK/dom.log" || true)
status=0
if [[ $title != "out.json - speedscope" ]]; then
    echo "page title is '$title', not the imported profile's" >&2
    status=1
fi
if grep -q 'Something went wrong' "$WORK/dom.html"; then
    echo "speedscope shows its import error page" >&2
    status=1
fi
grep -q 'Importing as Trace Event Format profile' <<<"$console" || {
    echo "speedscope did not import the file as trace events" >&2
    status=1
}
# speedscope drops an end it cannot match and closes whatever is left open at
# the end of the thread; either means it nests the scopes differently.
bad=$(grep -E 'Doing nothing instead|still open at end of profile|stack was empty|Unrecognized format|Failed to' \
    <<<"$console" || true)
if [[ -n $bad ]]; then
    echo "speedscope could not nest every scope ($(wc -l <<<"$bad") complaints), e.g.:" >&2
    head -n 5 <<<"$bad" | sed 's/^.*INFO:CONSOLE[^"]*//' >&2
    status=1
fi
[[ -s $WORK/speedscope.png ]] || { echo "no screenshot was written" >&2; status=1; }

threads=$(python3 -c "import json,sys; print(len({e['tid'] for e in json.load(open(sys.argv[1]))['traceEvents'] if e['ph'] == 'B'}))" "$WORK/out.json")
say "export: $WORK/out.json ($threads threads with scopes)"
say "screenshot: $WORK/speedscope.png"
if [[ $status -ne 0 ]]; then fail "speedscope did not load the export cleanly"; fi
say "speedscope $SPEEDSCOPE_VERSION imported the export ('$title')"
