#!/usr/bin/env bash
# The whole job end to end: build, trace the example program live into the
# reader, then summarise the trace and export it for a trace viewer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target quindral quindral_cli quindral_example_threads

mkdir -p out
trace=out/demo.trace
export_json=out/demo.json
rm -f "$trace" "$export_json"

# The reader starts the program, records it until it ends and prints the
# per-scope summary.
build/tools/quindral/quindral record -o "$trace" -- build/examples/quindral_example_threads 4 200
build/tools/quindral/quindral export "$trace" -o "$export_json"
echo
echo "Trace: $trace   Export: $export_json"
echo "Open the export in Perfetto UI (ui.perfetto.dev: Open trace file) or speedscope,"
echo "or inspect the raw records with: build/tools/quindral/quindral dump $trace | less"
