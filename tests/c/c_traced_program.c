/* A C11 program traced through the library's C interface: two threads each
 * trace nested scopes, a scope while tracing is paused is left out, and the
 * argument errors come back as status codes.
 *
 *   c_traced_program ITERATIONS [TRACE]
 *
 * With TRACE the stream goes to that new file through storage callbacks;
 * without it, to the library's own output. Exits non-zero when a call fails.
 * Built with QUINDRAL_DISABLED it needs no library: every call succeeds and
 * nothing is recorded. */
#define _POSIX_C_SOURCE 200809L /* pthread barriers under -std=c11 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include <quindral/CInterface.h>

#ifdef QUINDRAL_DISABLED
#  define ARGUMENT_ERROR QUINDRAL_OK
#else
#  define ARGUMENT_ERROR QUINDRAL_ERROR_ARGUMENT
#endif

static int failures = 0;
static long iterations = 0;
static pthread_barrier_t start_together;

static void expect(int status, int wanted, const char* what) {
    if (status != wanted) {
        fprintf(stderr, "%s: %s (%d), expected %d\n", what, quindral_status_text(status), status, wanted);
        failures++;
    }
}

static void file_write(void* context, const void* data, size_t size) {
    if (fwrite(data, 1, size, (FILE*)context) != size) failures++;
}
static void file_flush(void* context) { fflush((FILE*)context); }

static void* worker(void* unused) {
    (void)unused;
    pthread_barrier_wait(&start_together);
    for (long i = 0; i < iterations; i++) {
        static bool outer_first = true;
        expect(quindral_scope_enter("c outer", &outer_first), QUINDRAL_OK, "enter outer");
        QUINDRAL_SCOPE_ENTER("c inner");
        QUINDRAL_SCOPE_EXIT("c inner");
        expect(quindral_scope_exit("c outer"), QUINDRAL_OK, "exit outer");
    }
    return NULL;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: c_traced_program ITERATIONS [TRACE]\n");
        return 2;
    }
    iterations = strtol(argv[1], NULL, 10);
    FILE* trace = NULL;
    if (argc > 2) {
        trace = fopen(argv[2], "wbx"); /* a new file only */
        if (trace == NULL) {
            perror(argv[2]);
            return 2;
        }
        quindral_storage storage = {trace, file_write, file_flush, NULL, NULL};
        expect(quindral_set_storage(&storage), QUINDRAL_OK, "set storage");
    }
    expect(quindral_set_storage(NULL), ARGUMENT_ERROR, "null storage");
    expect(quindral_scope_enter("c outer", NULL), ARGUMENT_ERROR, "null flag");
    expect(quindral_set_active(1), QUINDRAL_OK, "activate");
    expect(quindral_open(), QUINDRAL_OK, "open");

    static bool main_first = true;
    expect(quindral_scope_enter("c main", &main_first), QUINDRAL_OK, "enter main");
    pthread_barrier_init(&start_together, NULL, 2);
    pthread_t threads[2];
    for (int t = 0; t < 2; t++) pthread_create(&threads[t], NULL, worker, NULL);
    for (int t = 0; t < 2; t++) pthread_join(threads[t], NULL);
    pthread_barrier_destroy(&start_together);

    /* Paused: neither event nor name is recorded. */
    expect(quindral_set_active(0), QUINDRAL_OK, "pause");
    QUINDRAL_SCOPE_ENTER("c paused");
    QUINDRAL_SCOPE_EXIT("c paused");
    expect(quindral_set_active(1), QUINDRAL_OK, "resume");

    expect(quindral_scope_exit("c main"), QUINDRAL_OK, "exit main");
    expect(quindral_close(), QUINDRAL_OK, "close");
    if (trace != NULL) {
        /* The library lets go of the file before it is closed. */
        quindral_storage nothing = {NULL, NULL, NULL, NULL, NULL};
        expect(quindral_set_storage(&nothing), QUINDRAL_OK, "drop storage");
        if (fclose(trace) != 0) failures++;
    }
    printf("c program: %ld iterations on 2 threads, %d failures\n", iterations, failures);
    return failures == 0 ? 0 : 1;
}
