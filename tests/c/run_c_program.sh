#!/usr/bin/env bash
# Runs the C program twice in a private folder and checks each trace event by
# event: once with its storage callbacks writing the trace, once with the
# library's own trace file.
#   run_c_program.sh PROGRAM CHECKER [RUNNER]
# RUNNER (e.g. wine) starts the program when given.
set -euo pipefail
program="$1" checker="$2"
runner=("${@:3}")
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

echo "-- storage callbacks"
timeout 120 "${runner[@]}" "$program" 2000 callbacks.trace
"$checker" callbacks.trace 2000
if compgen -G 'Quindral.out.*.trace' >/dev/null; then
  echo "FAILED: the library's own file was made beside the callbacks' storage"; exit 1
fi
rm callbacks.trace

echo "-- the library's trace file"
timeout 120 "${runner[@]}" "$program" 2000
traces=(Quindral.out.*.trace)
[[ ${#traces[@]} == 1 && -f ${traces[0]} ]] || { echo "FAILED: no single trace file: ${traces[*]}"; exit 1; }
"$checker" "${traces[0]}" 2000
