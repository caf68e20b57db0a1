/* The smallest traced C program: open, two scopes and a function, close. */
#include <stdio.h>

#include <quindral/CInterface.h>

/* A scope named after its function: "consumer_step (<this file>:<line>)". */
static void consumer_step(void) {
    QUINDRAL_FUNCTION_ENTER(consumer_step);
    QUINDRAL_FUNCTION_EXIT();
}

int main(void) {
    int status = quindral_open();
    if (status != QUINDRAL_OK) {
        fprintf(stderr, "tracing: %s\n", quindral_status_text(status));
        return 1;
    }
    QUINDRAL_SCOPE_ENTER("consumer main");
    for (int i = 0; i < 3; ++i) {
        QUINDRAL_SCOPE_ENTER("consumer loop");
        consumer_step();
        QUINDRAL_SCOPE_EXIT("consumer loop");
    }
    QUINDRAL_SCOPE_EXIT("consumer main");
    status = quindral_close();
    puts("consumer done");
    return status == QUINDRAL_OK ? 0 : 1;
}
