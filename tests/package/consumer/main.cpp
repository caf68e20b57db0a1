// The smallest traced program: a finalizer, two scopes and a function. Built with
// CONSUMER_C_LAYER, the same through the header-only layer over the C
// interface.
#include <cstdio>

#ifdef CONSUMER_C_LAYER
#include <quindral/CTraceScope.h>
#else
#include <quindral/Quindral.h>
#endif

QUINDRAL_TRACE_PROGRAM(true);

// A scope named after its function: "consumer_step (<this file>:<line>)".
static void consumer_step() {
    QUINDRAL_TRACE_FUNCTION();
}

int main() {
    QUINDRAL_TRACE_SCOPE("consumer main");
    for (int i = 0; i < 3; ++i) {
        QUINDRAL_TRACE_SCOPE("consumer loop");
        consumer_step();
    }
    std::puts("consumer done");
    return 0;
}
