// Opening, mapping and releasing a thread's switch watch.
#include "SwitchWatch.h"

#include <linux/perf_event.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

namespace Quindral {
namespace posix {
namespace {

static_assert(offsetof(perf_event_mmap_page, data_head) == 1024, "data_head where switchWatchHead reads it");

std::atomic<int> watched{0};
std::atomic<void (*)()> beforeUnmapCallback{nullptr};

std::size_t mappingBytes() { return 2 * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

void releaseWatch(void* page) {
    if (page == nullptr) return;
    if (auto before = beforeUnmapCallback.load(std::memory_order_acquire)) before();
    munmap(page, mappingBytes());
    watched.fetch_sub(1, std::memory_order_relaxed);
}

// The key lives as long as the library's static objects: deleted at their
// destruction, so no thread that exits later calls into an unloaded library
// (threads alive then keep their two pages until they exit).
struct WatchKey {
    WatchKey() { valid = pthread_key_create(&key, &releaseWatch) == 0; }
    ~WatchKey() {
        if (valid) pthread_key_delete(key);
        valid = false;
    }
    pthread_key_t key{};
    bool valid = false;
};

WatchKey& watchKey() {
    static WatchKey made;
    return made;
}

}  // namespace

const void* openSwitchWatch(SwitchWatchRefusal& refusal, void (*beforeUnmap)()) {
    WatchKey& key = watchKey();
    if (!key.valid) {
        refusal = SwitchWatchRefusal::kRefused;
        return nullptr;
    }
    if (watched.fetch_add(1, std::memory_order_relaxed) >= kMostWatchedThreads) {
        watched.fetch_sub(1, std::memory_order_relaxed);
        refusal = SwitchWatchRefusal::kThreadLimit;
        return nullptr;
    }
    perf_event_attr attr{};
    attr.size = sizeof(attr);
    attr.type = PERF_TYPE_SOFTWARE;
    attr.config = PERF_COUNT_SW_DUMMY;
    attr.context_switch = 1;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    const long fd = syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC);
    if (fd < 0) {
        watched.fetch_sub(1, std::memory_order_relaxed);
        refusal = SwitchWatchRefusal::kRefused;
        return nullptr;
    }
    // Read-only: the kernel then overwrites the ring and never waits for a reader.
    void* page = mmap(nullptr, mappingBytes(), PROT_READ, MAP_SHARED, static_cast<int>(fd), 0);
    ::close(static_cast<int>(fd));
    if (page == MAP_FAILED) {
        watched.fetch_sub(1, std::memory_order_relaxed);
        refusal = SwitchWatchRefusal::kNoBudget;
        return nullptr;
    }
    beforeUnmapCallback.store(beforeUnmap, std::memory_order_release);
    if (pthread_setspecific(key.key, page) != 0) {
        munmap(page, mappingBytes());
        watched.fetch_sub(1, std::memory_order_relaxed);
        refusal = SwitchWatchRefusal::kRefused;
        return nullptr;
    }
    refusal = SwitchWatchRefusal::kNone;
    return page;
}

int watchedThreads() { return watched.load(std::memory_order_relaxed); }

void forgetSwitchWatchInChild() {
    watched.store(0, std::memory_order_relaxed);
    WatchKey& key = watchKey();
    if (key.valid) pthread_setspecific(key.key, nullptr);
}

}  // namespace posix
}  // namespace Quindral
