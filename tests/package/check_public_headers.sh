#!/usr/bin/env bash
# Each public header compiles on its own, first in its translation unit, with
# strict warnings, and none of them pulls in an operating-system header; the
# C interface compiles as C11; the scope macros compile, with tracing on and
# compiled out, in C++14, 17 and 20.
#   check_public_headers.sh CXX INCLUDE_DIR [CC]
set -euo pipefail
cxx="$1"
include="$2"
cc="${3:-cc}"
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

# The C interface compiles as C11, its macros with tracing on and compiled out.
cat > "$work/unit.c" <<'EOF'
#include <quindral/CInterface.h>
#include <quindral/CInterface.h>
int traced(void) {
    QUINDRAL_SCOPE_ENTER("c scope");
    QUINDRAL_SCOPE_EXIT("c scope");
    return quindral_close();
}
EOF
for disabled in "" -DQUINDRAL_DISABLED; do
  # shellcheck disable=SC2086
  if ! "$cc" -std=c11 -Wall -Wextra -Wpedantic -Werror $disabled -fsyntax-only -I"$include" "$work/unit.c"; then
    echo "the C interface does not compile as C11 $disabled"; status=1
  fi
done

# The scope macros of both C++ headers, on and compiled out, in C++14 to 20.
for header in quindral/Quindral.h quindral/CTraceScope.h; do
  cat > "$work/macros.cpp" <<EOF
#include <$header>
QUINDRAL_TRACE_PROGRAM(true);
void traced() {
    QUINDRAL_TRACE_SCOPE("one");
    QUINDRAL_TRACE_SCOPE("two");
}
EOF
  for standard in 14 17 20; do
    for disabled in "" -DQUINDRAL_DISABLED; do
      # shellcheck disable=SC2086
      if ! "$cxx" -std=c++$standard -Wall -Wextra -Wpedantic -Werror $disabled -fsyntax-only -I"$include" \
           "$work/macros.cpp"; then
        echo "the macros of $header do not compile in C++$standard $disabled"; status=1
      fi
    done
  done
done
# The two headers define the same macros: together they are refused.
printf '#include <quindral/Quindral.h>\n#include <quindral/CTraceScope.h>\n' > "$work/both.cpp"
if "$cxx" -std=c++17 -fsyntax-only -I"$include" "$work/both.cpp" 2>/dev/null; then
  echo "both scope-macro headers in one file compiled"; status=1
fi
[ "$status" -eq 0 ] && echo "all public headers stand alone"
exit "$status"
