// Two words of library state per thread, each 0 on a new thread, that keep
// their values through every stage of the thread's life: from the first DLL
// notification of its start to the last of its end, thread-local destructors
// and fiber-local callbacks included. A thread_local variable of mingw-w64 does
// not: a value set in a DLL's DLL_THREAD_ATTACH on a thread that std::thread
// made is lost once the thread function begins, and the storage is freed among
// the thread's exit notifications. On Windows these are two slots of the
// system's thread-local storage, allocated at first use and freed when the
// library is unloaded (see releaseThreadWords); reading one is a call.
#ifndef QUINDRAL_PLATFORM_WINDOWS_THREADWORDS_H
#define QUINDRAL_PLATFORM_WINDOWS_THREADWORDS_H

#include <cstdint>

namespace Quindral {
namespace platform {

// Which of the calling thread's words.
enum class ThreadWord { First = 0, Second = 1 };

// The calling thread's word `which`; 0 on a new thread.
std::uintptr_t threadWord(ThreadWord which);
void setThreadWord(ThreadWord which, std::uintptr_t value);

// Frees the slots; only when the library's memory goes away and no thread may
// call in any more.
void releaseThreadWords();

}  // namespace platform
}  // namespace Quindral

#endif
