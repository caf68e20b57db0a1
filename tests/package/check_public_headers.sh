#!/usr/bin/env bash
# Each public header compiles on its own, first in its translation unit, with
# strict warnings, and none of them pulls in an operating-system header.
#   check_public_headers.sh CXX INCLUDE_DIR
set -euo pipefail
cxx="$1"
include="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

status=0
for header in "$include"/quindral/*.h; do
  name="quindral/$(basename "$header")"
  printf '#include <%s>\n#include <%s>\n' "$name" "$name" > "$work/unit.cpp"
  if ! "$cxx" -std=c++17 -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I"$include" "$work/unit.cpp"; then
    echo "does not compile on its own: $name"; status=1
  fi
  platform=$("$cxx" -std=c++17 -M -I"$include" "$work/unit.cpp" | tr ' \\' '\n\n' |
             grep -E '/(pthread|unistd|windows|winbase|sched|signal|fcntl)\.h$|/sys/(types|socket|stat|syscall)\.h$|/linux/' || true)
  if [ -n "$platform" ]; then
    echo "$name exposes platform headers:"; echo "$platform"; status=1
  fi
done
[ "$status" -eq 0 ] && echo "all public headers stand alone"
exit "$status"
