// The smallest traced program: a finalizer and two scopes.
#include <cstdio>

#include <quindral/Quindral.h>

QUINDRAL_TRACE_PROGRAM(true);

int main() {
    QUINDRAL_TRACE_SCOPE("consumer main");
    for (int i = 0; i < 3; ++i) {
        QUINDRAL_TRACE_SCOPE("consumer loop");
    }
    std::puts("consumer done");
    return 0;
}
