/* The library's C interface: plain functions and types, usable from C, from
 * any C++ compiler (MSVC included) and from other languages' foreign-function
 * interfaces. It drives the same process-wide trace manager as the C++
 * classes, and the two may be mixed in one program.
 *
 * Every function returns a status code (QUINDRAL_OK or one of the errors
 * below) and never lets an exception out. Every function may be called from
 * any thread at any time.
 */
#ifndef QUINDRAL_CINTERFACE_H
#define QUINDRAL_CINTERFACE_H

#include <stddef.h>

#ifndef __cplusplus
#  include <stdbool.h>
#endif

#include "quindral/Export.h"

#define QUINDRAL_C_API QUINDRAL_API

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes. */
#define QUINDRAL_OK 0
/** A required pointer argument was null. */
#define QUINDRAL_ERROR_ARGUMENT 1
/** Memory ran out. */
#define QUINDRAL_ERROR_NO_MEMORY 2
/** The flush thread could not be started; a later call tries again. */
#define QUINDRAL_ERROR_THREAD 3
/** Any other failure inside the library (the clock cannot be read, ...). */
#define QUINDRAL_ERROR_FAILED 4
/** quindral_open, quindral_close or quindral_set_storage was called from
 * inside a storage callback; nothing was done. */
#define QUINDRAL_ERROR_IN_CALLBACK 5

/** A sink for the trace stream given as callbacks. The library calls write
 * and flush from its flush thread, one call at a time, and open and close
 * from the thread that opens tracing or switches storages; each gets
 * `context`. Successive writes form one continuous byte stream, exactly the
 * bytes a C++ IFlushStorage would receive. A callback that cannot deliver
 * drops the bytes; nothing it returns is examined. Any callback may be null.
 *
 * open is called once when the storage becomes current (or, for the
 * library's first storage, when tracing opens), close once when another
 * storage replaces it; the library never closes the storage that is current
 * when the process ends (the program's own teardown has run by then).
 *
 * A callback may call back into the library: quindral_scope_enter,
 * quindral_scope_exit and quindral_set_active work as anywhere (an event
 * recorded before tracing opens is written once it does); quindral_open,
 * quindral_close and quindral_set_storage do nothing there and return
 * QUINDRAL_ERROR_IN_CALLBACK, since the callback is part of the writing or
 * the switch that they would wait for or change. */
typedef struct quindral_storage {
    void* context;
    void (*write)(void* context, const void* data, size_t size);
    void (*flush)(void* context);
    void (*open)(void* context);
    void (*close)(void* context);
} quindral_storage;

#if !defined(QUINDRAL_DISABLED)

/** A fixed English text for a status code; never null. */
QUINDRAL_C_API const char* quindral_status_text(int status);

/** Records the enter event of a scope.
 *
 * `name` must keep its address and contents until tracing ends (a string
 * literal); null is recorded as name id 0. `first_use` is the call site's
 * first-use flag: a bool with static storage duration, initialised to true,
 * shared by every call from that site and left to the library, which reads
 * and clears it under its lock so that the name is sent once. Opens tracing
 * if needed (with live output, that waits for a viewer). Does nothing while
 * tracing is inactive. */
QUINDRAL_C_API int quindral_scope_enter(const char* name, bool* first_use);

/** Records the exit event of the scope entered with the same `name`, on the
 * same thread. */
QUINDRAL_C_API int quindral_scope_exit(const char* name);

/** Opens tracing once, if active: the storage is opened and the flush thread
 * started. With live output this waits until a viewer connects. */
QUINDRAL_C_API int quindral_open(void);

/** Hands what is recorded over and waits until everything is written. Call
 * it before the program ends (C has no static destructors): events after
 * the last hand-over are lost otherwise. Recording may go on afterwards. */
QUINDRAL_C_API int quindral_close(void);

/** Enables (non-zero) or disables (zero) recording. */
QUINDRAL_C_API int quindral_set_active(int active);

/** Closes the current storage and sends the trace to `storage` from then on.
 * The library copies the structure; `context` and the callbacks must stay
 * valid until another storage replaces this one or the process ends. */
QUINDRAL_C_API int quindral_set_storage(const quindral_storage* storage);

/** Names the calling thread in the trace; the text is copied (at most 255
 * bytes). Without it a thread is named by the system's name for it. The name
 * reaches the stream with the thread's events; a later call renames it. */
QUINDRAL_C_API int quindral_set_thread_name(const char* name);

#else

/* Tracing compiled out: every function is an inline no-op that returns
 * QUINDRAL_OK, so the program needs no library and refers to none of it. */
static inline const char* quindral_status_text(int status) {
    (void)status;
    return "tracing compiled out (QUINDRAL_DISABLED)";
}
static inline int quindral_scope_enter(const char* name, bool* first_use) {
    (void)name;
    (void)first_use;
    return QUINDRAL_OK;
}
static inline int quindral_scope_exit(const char* name) {
    (void)name;
    return QUINDRAL_OK;
}
static inline int quindral_open(void) { return QUINDRAL_OK; }
static inline int quindral_close(void) { return QUINDRAL_OK; }
static inline int quindral_set_active(int active) {
    (void)active;
    return QUINDRAL_OK;
}
static inline int quindral_set_storage(const quindral_storage* storage) {
    (void)storage;
    return QUINDRAL_OK;
}
static inline int quindral_set_thread_name(const char* name) {
    (void)name;
    return QUINDRAL_OK;
}

#endif

/* One-line use from C: a block-scope first-use flag and the call, in one
 * statement. Pair each QUINDRAL_SCOPE_ENTER with a QUINDRAL_SCOPE_EXIT of the
 * same name on every way out of the scope. With QUINDRAL_DISABLED defined
 * before this header, both expand to nothing that calls the library. */
#if defined(QUINDRAL_DISABLED)
#  define QUINDRAL_SCOPE_ENTER(name) ((void)0)
#  define QUINDRAL_SCOPE_EXIT(name) ((void)0)
#else
#  define QUINDRAL_SCOPE_ENTER(name)                    \
    do {                                                \
        static bool quindral_first_use_ = true;         \
        (void)quindral_scope_enter((name), &quindral_first_use_); \
    } while (0)
#  define QUINDRAL_SCOPE_EXIT(name) ((void)quindral_scope_exit(name))
#endif

/* A scope named after its function with the file and line, "work (app.c:12)",
 * as one string literal: it costs what QUINDRAL_SCOPE_ENTER with a literal
 * costs. C cannot spell __func__ into a literal at compile time (it is an
 * array, not a literal), so the function's name is given once, as the
 * identifier it is; the macro checks that it names something in scope.
 * QUINDRAL_FUNCTION_ENTER(work) opens the function's body (once per
 * function: it declares the block-scope name quindral_function_name_), and
 * QUINDRAL_FUNCTION_EXIT() goes on every way out of the function. */
#define QUINDRAL_DETAIL_C_STRINGIFY2(x) #x
#define QUINDRAL_DETAIL_C_STRINGIFY(x) QUINDRAL_DETAIL_C_STRINGIFY2(x)
#if defined(QUINDRAL_DISABLED)
#  define QUINDRAL_FUNCTION_ENTER(function) ((void)0)
#  define QUINDRAL_FUNCTION_EXIT() ((void)0)
#else
#  define QUINDRAL_FUNCTION_ENTER(function)                                   \
    static const char quindral_function_name_[] =                           \
        #function " (" __FILE__ ":" QUINDRAL_DETAIL_C_STRINGIFY(__LINE__) ")"; \
    (void)(function);                                                       \
    QUINDRAL_SCOPE_ENTER(quindral_function_name_)
#  define QUINDRAL_FUNCTION_EXIT() QUINDRAL_SCOPE_EXIT(quindral_function_name_)
#endif

/* Names the calling thread: QUINDRAL_THREAD_NAME("worker"). */
#ifndef QUINDRAL_THREAD_NAME
#  if defined(QUINDRAL_DISABLED)
#    define QUINDRAL_THREAD_NAME(name) ((void)0)
#  else
#    define QUINDRAL_THREAD_NAME(name) ((void)quindral_set_thread_name(name))
#  endif
#endif

#ifdef __cplusplus
}
#endif

#endif
