#!/usr/bin/env bash
# The C interface is the same everywhere it is listed: the functions declared
# in its header, the export list that Windows import libraries are made from,
# and the C symbols the built library exports.
#   check_c_exports.sh HEADER DEF_FILE LIBRARY
set -euo pipefail
header="$1" def="$2" library="$3"
declared=$(grep -oE '^QUINDRAL_C_API [^(]*\bquindral_[a-z_]+\(' "$header" | grep -oE 'quindral_[a-z_]+' | sort)
listed=$(sed -n '/^EXPORTS/,$p' "$def" | grep -oE '^\s+quindral_[a-z_]+' | tr -d ' ' | sort)
exported=$(nm -D --defined-only "$library" | awk '{print $3}' | grep -E '^quindral_' | sort)
status=0
[[ -n $declared ]] || { echo "no function found in $header"; status=1; }
[[ $declared == "$listed" ]] || { echo "the export list differs from the header:"; diff <(echo "$declared") <(echo "$listed") || true; status=1; }
[[ $declared == "$exported" ]] || { echo "the library's C exports differ from the header:"; diff <(echo "$declared") <(echo "$exported") || true; status=1; }
[ "$status" -eq 0 ] && echo "$(echo "$declared" | wc -l) C functions, the same in header, export list and library"
exit "$status"
