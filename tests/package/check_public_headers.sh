#!/usr/bin/env bash
# Each public header compiles on its own, first in its translation unit, with
# strict warnings, and none of them pulls in an operating-system header; the
# C interface compiles as C11, and compiled out it needs no library; the
# scope macros compile, with tracing on and compiled out, in C++14, 17 and 20.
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
int named(int early) {
    QUINDRAL_FUNCTION_ENTER(named);
    if (early) {
        QUINDRAL_FUNCTION_EXIT();
        return 1;
    }
    QUINDRAL_FUNCTION_EXIT();
    return 0;
}
EOF
for disabled in "" -DQUINDRAL_DISABLED; do
  # shellcheck disable=SC2086
  if ! "$cc" -std=c11 -Wall -Wextra -Wpedantic -Werror $disabled -fsyntax-only -I"$include" "$work/unit.c"; then
    echo "the C interface does not compile as C11 $disabled"; status=1
  fi
done

# Compiled out, a C program links and runs with no library of ours and
# refers to nothing of it.
cat > "$work/main.c" <<'EOF'
#include <quindral/CInterface.h>
int traced(void);
int named(int early);
int main(void) {
    bool first_use = true;
    if (quindral_open() != QUINDRAL_OK || quindral_set_active(1) != QUINDRAL_OK ||
        quindral_set_storage(NULL) != QUINDRAL_OK || quindral_scope_enter(NULL, &first_use) != QUINDRAL_OK ||
        quindral_scope_exit(NULL) != QUINDRAL_OK || quindral_status_text(QUINDRAL_ERROR_FAILED) == NULL)
        return 1;
    return traced() + named(1) - 1;
}
EOF
if ! "$cc" -std=c11 -Wall -Wextra -Wpedantic -Werror -DQUINDRAL_DISABLED -I"$include" "$work/unit.c" "$work/main.c" \
     -o "$work/compiled-out"; then
  echo "a C program compiled out does not build without the library"; status=1
elif ! "$work/compiled-out"; then
  echo "a C program compiled out failed"; status=1
elif readelf -d "$work/compiled-out" | grep -q 'NEEDED.*quindral' || nm -u "$work/compiled-out" | grep -qi quindral; then
  echo "a C program compiled out still refers to the library:"; nm -u "$work/compiled-out"; status=1
fi

# The scope macros of both C++ headers, on and compiled out, in C++14 to 20.
for header in quindral/Quindral.h quindral/CTraceScope.h; do
  cat > "$work/macros.cpp" <<EOF
#include <$header>
QUINDRAL_TRACE_PROGRAM(true);
void traced() {
    QUINDRAL_TRACE_SCOPE("one");
    QUINDRAL_TRACE_SCOPE("two");
}
template <class T> T named(T value) {
    QUINDRAL_TRACE_FUNCTION();
    return [value] {
        QUINDRAL_TRACE_FUNCTION();
        return value;
    }();
}
int useNamed() { return named(1); }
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
