// The smallest traced program: a finalizer and two scopes. Built with
// CONSUMER_C_LAYER, the same through the header-only layer over the C
// interface.
#include <cstdio>

#ifdef CONSUMER_C_LAYER
#include <quindral/CTraceScope.h>
#else
#include <quindral/Quindral.h>
#endif

QUINDRAL_TRACE_PROGRAM(true);

int main() {
    QUINDRAL_TRACE_SCOPE("consumer main");
    for (int i = 0; i < 3; ++i) {
        QUINDRAL_TRACE_SCOPE("consumer loop");
    }
    std::puts("consumer done");
    return 0;
}
