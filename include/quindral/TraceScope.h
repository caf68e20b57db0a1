// Scope guard and program-wide finalizer: how traced code uses the manager.
#ifndef QUINDRAL_TRACESCOPE_H
#define QUINDRAL_TRACESCOPE_H

#include "quindral/Export.h"
#include "quindral/FunctionScopeName.h"
#include "quindral/TraceManager.h"

/// Records the enter event of a scope when made and its exit event when
/// destroyed, on every way out of the scope (exceptions included).
///
/// `name` must keep its address and contents until tracing ends (a string
/// literal); `first` is the call site's flag, a bool with static storage
/// duration initialised to true and shared by every guard made there, so that
/// the name is sent once. QUINDRAL_TRACE_SCOPE declares both in one statement.
/// Costs two registerTrace() calls. Made and destroyed on the same thread.
class QUINDRAL_API TraceManagerGuard {
public:
    /// Records the enter event on `manager`.
    TraceManagerGuard(TraceManager& manager, const char* name, bool& first);
    /// Records the enter event on the process-wide manager, making it if needed.
    TraceManagerGuard(const char* name, bool& first);
    /// Records the exit event; never throws (a failure to record is dropped).
    ~TraceManagerGuard();

    TraceManagerGuard(const TraceManagerGuard&) = delete;
    TraceManagerGuard& operator=(const TraceManagerGuard&) = delete;

private:
    const char* name_;
    TraceManager& manager_;
};

/// Brackets the tracing of a whole program: give it static storage duration.
///
/// Its constructor sets the process-wide manager active or inactive and opens
/// it (with the live endpoint, the program waits there for a viewer); its
/// destructor closes the manager, so everything recorded is written before the
/// process ends (it waits for the storage: a viewer that does not read holds
/// it). Both run on the thread of static initialisation and destruction. The
/// constructor throws std::runtime_error("could not create a thread") if the
/// flush thread cannot be started; the destructor never throws.
class QUINDRAL_API TraceManagerFinalizer {
public:
    explicit TraceManagerFinalizer(bool active);
    ~TraceManagerFinalizer();

    TraceManagerFinalizer(const TraceManagerFinalizer&) = delete;
    TraceManagerFinalizer& operator=(const TraceManagerFinalizer&) = delete;
};

#if defined(QUINDRAL_TRACE_SCOPE) || defined(QUINDRAL_TRACE_PROGRAM) || defined(QUINDRAL_TRACE_FUNCTION)
#  error "quindral/Quindral.h and quindral/CTraceScope.h both define the scope macros: include one of them"
#endif

#define QUINDRAL_DETAIL_CONCAT2(a, b) a##b
#define QUINDRAL_DETAIL_CONCAT(a, b) QUINDRAL_DETAIL_CONCAT2(a, b)

#if defined(QUINDRAL_DISABLED)
// Tracing compiled out: the macros leave nothing behind, so the program refers
// to nothing of the library and need not link it.
#  define QUINDRAL_TRACE_SCOPE(name)
#  define QUINDRAL_TRACE_PROGRAM(active)
#  define QUINDRAL_TRACE_FUNCTION()
#else
/// Traces the rest of the enclosing scope under `name` (a string literal).
/// Declares the call site's first-use flag and a uniquely named guard in one
/// statement; may be used several times in one scope.
#  define QUINDRAL_TRACE_SCOPE(name)                                          \
    ::TraceManagerGuard QUINDRAL_DETAIL_CONCAT(quindralScopeGuard, __COUNTER__)( \
        (name), []() -> bool& {                                             \
            static bool quindralFirstUse = true;                            \
            return quindralFirstUse;                                        \
        }())
/// Traces the rest of the enclosing scope under the enclosing function's
/// name with file and line, "work (src/app.cpp:42)", made at compile time
/// (quindral/FunctionScopeName.h).
#  define QUINDRAL_TRACE_FUNCTION() \
    QUINDRAL_DETAIL_TRACE_FUNCTION(QUINDRAL_DETAIL_CONCAT(quindralFunctionScopeName, __COUNTER__))
#  define QUINDRAL_DETAIL_TRACE_FUNCTION(nameVariable) \
    QUINDRAL_DETAIL_FUNCTION_SCOPE_NAME(nameVariable); \
    QUINDRAL_TRACE_SCOPE(nameVariable.text)
/// Declares the program's finalizer (TraceManagerFinalizer) with tracing
/// active or not, at namespace scope in one source file of the program.
#  define QUINDRAL_TRACE_PROGRAM(active) \
    static ::TraceManagerFinalizer quindralProgramTracing(active)
#endif

// Names the calling thread in the trace (TraceManager::setThreadName); the
// text is copied. The C interface defines the same macro on its function.
#ifndef QUINDRAL_THREAD_NAME
#  if defined(QUINDRAL_DISABLED)
#    define QUINDRAL_THREAD_NAME(name) ((void)0)
#  else
#    define QUINDRAL_THREAD_NAME(name) (::TraceManager::setThreadName(name))
#  endif
#endif

#endif
