// A scope guard and a program-wide finalizer for C++ programs built with any
// compiler, header-only over the library's C interface. They behave like
// TraceManagerGuard and TraceManagerFinalizer but put no C++ type across the
// library's boundary, so a program built with MSVC (or any compiler other
// than the library's) can use them. Include either this header or
// quindral/Quindral.h in one source file, not both.
#ifndef QUINDRAL_CTRACESCOPE_H
#define QUINDRAL_CTRACESCOPE_H

#include "quindral/CInterface.h"
#include "quindral/FunctionScopeName.h"

namespace Quindral {

/// Records the enter event of a scope when made and its exit event when
/// destroyed, on every way out of the scope. `name` must keep its address
/// and contents until tracing ends; `first` is the call site's flag (a static
/// bool initialised to true). QUINDRAL_TRACE_SCOPE declares both. Failures
/// to record are dropped; nothing throws.
class CScopeGuard {
public:
    CScopeGuard(const char* name, bool& first) noexcept : name_(name) {
        (void)quindral_scope_enter(name_, &first);
    }
    ~CScopeGuard() { (void)quindral_scope_exit(name_); }

    CScopeGuard(const CScopeGuard&) = delete;
    CScopeGuard& operator=(const CScopeGuard&) = delete;

private:
    const char* name_;
};

/// Brackets the tracing of a whole program: give it static storage duration
/// (QUINDRAL_TRACE_PROGRAM declares one). Its constructor sets tracing active
/// or inactive and opens it (with live output the program waits there for a
/// viewer); its destructor closes it, so everything recorded is written.
/// Failures are dropped; nothing throws.
class CTraceFinalizer {
public:
    explicit CTraceFinalizer(bool active) noexcept {
        (void)quindral_set_active(active ? 1 : 0);
        (void)quindral_open();
    }
    ~CTraceFinalizer() { (void)quindral_close(); }

    CTraceFinalizer(const CTraceFinalizer&) = delete;
    CTraceFinalizer& operator=(const CTraceFinalizer&) = delete;
};

}  // namespace Quindral

#if defined(QUINDRAL_TRACE_SCOPE) || defined(QUINDRAL_TRACE_PROGRAM) || defined(QUINDRAL_TRACE_FUNCTION)
#  error "quindral/CTraceScope.h and quindral/Quindral.h both define the scope macros: include one of them"
#endif

#define QUINDRAL_DETAIL_C_CONCAT2(a, b) a##b
#define QUINDRAL_DETAIL_C_CONCAT(a, b) QUINDRAL_DETAIL_C_CONCAT2(a, b)

#if defined(QUINDRAL_DISABLED)
#  define QUINDRAL_TRACE_SCOPE(name)
#  define QUINDRAL_TRACE_PROGRAM(active)
#  define QUINDRAL_TRACE_FUNCTION()
#else
/// Traces the rest of the enclosing scope under `name` (a string literal).
#  define QUINDRAL_TRACE_SCOPE(name)                                             \
    ::Quindral::CScopeGuard QUINDRAL_DETAIL_C_CONCAT(quindralScopeGuard, __COUNTER__)( \
        (name), []() -> bool& {                                                 \
            static bool quindralFirstUse = true;                                \
            return quindralFirstUse;                                            \
        }())
/// Traces the rest of the enclosing scope under the enclosing function's
/// name with file and line, "work (src/app.cpp:42)", made at compile time
/// (quindral/FunctionScopeName.h).
#  define QUINDRAL_TRACE_FUNCTION() \
    QUINDRAL_DETAIL_TRACE_FUNCTION(QUINDRAL_DETAIL_C_CONCAT(quindralFunctionScopeName, __COUNTER__))
#  define QUINDRAL_DETAIL_TRACE_FUNCTION(nameVariable) \
    QUINDRAL_DETAIL_FUNCTION_SCOPE_NAME(nameVariable); \
    QUINDRAL_TRACE_SCOPE(nameVariable.text)
/// Declares the program's finalizer, at namespace scope in one source file.
#  define QUINDRAL_TRACE_PROGRAM(active) \
    static ::Quindral::CTraceFinalizer quindralProgramTracing(active)
#endif

#endif
