// Two words of library state per thread (see ThreadWords.h of the Windows
// backend for what they promise). On POSIX, thread-local variables of the
// initial-exec model: a single load or store, also in a shared object.
#ifndef QUINDRAL_PLATFORM_POSIX_THREADWORDS_H
#define QUINDRAL_PLATFORM_POSIX_THREADWORDS_H

#include <cstdint>

namespace Quindral {
namespace platform {

// Which of the calling thread's words.
enum class ThreadWord { First = 0, Second = 1 };

namespace detail {
// Constant-initialised and visible here, so an access needs no wrapper call.
__attribute__((tls_model("initial-exec"))) inline thread_local std::uintptr_t threadWords[2] = {0, 0};
}  // namespace detail

// The calling thread's word `which`; 0 on a new thread, and in the child of
// fork on the thread that forked.
inline std::uintptr_t threadWord(ThreadWord which) { return detail::threadWords[static_cast<int>(which)]; }
inline void setThreadWord(ThreadWord which, std::uintptr_t value) {
    detail::threadWords[static_cast<int>(which)] = value;
}

}  // namespace platform
}  // namespace Quindral

#endif
