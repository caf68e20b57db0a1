/* The smallest traced C program: open, two scopes, close. */
#include <stdio.h>

#include <quindral/CInterface.h>

int main(void) {
    int status = quindral_open();
    if (status != QUINDRAL_OK) {
        fprintf(stderr, "tracing: %s\n", quindral_status_text(status));
        return 1;
    }
    QUINDRAL_SCOPE_ENTER("consumer main");
    for (int i = 0; i < 3; ++i) {
        QUINDRAL_SCOPE_ENTER("consumer loop");
        QUINDRAL_SCOPE_EXIT("consumer loop");
    }
    QUINDRAL_SCOPE_EXIT("consumer main");
    status = quindral_close();
    puts("consumer done");
    return status == QUINDRAL_OK ? 0 : 1;
}
