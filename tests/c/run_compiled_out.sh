#!/usr/bin/env bash
# The C program built with QUINDRAL_DISABLED: it runs, records nothing (its
# callbacks' file stays empty, no trace file of the library appears), needs
# no library of ours and refers to no symbol of it.
#   run_compiled_out.sh PROGRAM
set -euo pipefail
program="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

timeout 60 "$program" 200 callbacks.trace
[[ -f callbacks.trace && ! -s callbacks.trace ]] || { echo "FAILED: the callbacks' file is not empty"; exit 1; }
timeout 60 "$program" 200
if compgen -G 'Quindral.out.*' >/dev/null; then
  echo "FAILED: a trace file was written"; exit 1
fi
if readelf -d "$program" | grep -i 'NEEDED.*quindral'; then
  echo "FAILED: the program needs the library"; exit 1
fi
if nm -u "$program" | grep -i quindral; then
  echo "FAILED: the program refers to the library's symbols"; exit 1
fi
echo "compiled out: no library needed, nothing recorded"
