// The C interface: each function calls the process-wide trace manager and
// turns whatever it throws into a status code, so no exception crosses into C.
#include "quindral/CInterface.h"

#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "CallbackStorage.h"
#include "Process.h"
#include "ScopedLock.h"
#include "StorageCall.h"
#include "quindral/TraceManager.h"

namespace {

// Runs `body`, mapping an exception to the status the caller gets.
template <typename Body>
int guarded(Body&& body) noexcept {
    try {
        body();
        return QUINDRAL_OK;
    } catch (const std::bad_alloc&) {
        return QUINDRAL_ERROR_NO_MEMORY;
    } catch (const std::runtime_error& error) {
        // The thread wrapper's fixed message for a flush thread that cannot start.
        return std::string(error.what()) == "could not create a thread" ? QUINDRAL_ERROR_THREAD
                                                                        : QUINDRAL_ERROR_FAILED;
    } catch (...) {
        return QUINDRAL_ERROR_FAILED;
    }
}

// The storage made for the last quindral_set_storage. Guarded by its mutex,
// which nests the flusher's storage lock (through setFlushStorage) and
// nothing else. The last one is never freed: the flush thread may write to it
// until the process ends.
struct CallbackStorageSlot {
    Quindral::Mutex mutex;
    Quindral::CallbackStorage* current QUINDRAL_GUARDED_BY(mutex) = nullptr;
};

CallbackStorageSlot& callbackStorageSlot() {
    static CallbackStorageSlot* const slot = new CallbackStorageSlot();
    return *slot;
}

}  // namespace

extern "C" {

const char* quindral_status_text(int status) {
    switch (status) {
    case QUINDRAL_OK: return "success";
    case QUINDRAL_ERROR_ARGUMENT: return "a required argument is null";
    case QUINDRAL_ERROR_NO_MEMORY: return "out of memory";
    case QUINDRAL_ERROR_THREAD: return "could not create a thread";
    case QUINDRAL_ERROR_FAILED: return "the tracing library failed";
    case QUINDRAL_ERROR_IN_CALLBACK: return "not allowed inside a storage callback";
    default: return "unknown status";
    }
}

int quindral_scope_enter(const char* name, bool* first_use) {
    if (first_use == nullptr) return QUINDRAL_ERROR_ARGUMENT;
    return guarded([&] { TraceManager::getInstance().registerTrace(name, TraceEnter, *first_use); });
}

int quindral_scope_exit(const char* name) {
    return guarded([&] {
        bool notFirst = false;  // an exit never queues the name
        TraceManager::getInstance().registerTrace(name, TraceExit, notFirst);
    });
}

int quindral_open(void) {
    if (Quindral::insideStorageCall()) return QUINDRAL_ERROR_IN_CALLBACK;
    return guarded([] { TraceManager::getInstance().open(); });
}

int quindral_close(void) {
    if (Quindral::insideStorageCall()) return QUINDRAL_ERROR_IN_CALLBACK;
    return guarded([] { TraceManager::getInstance().close(); });
}

int quindral_set_active(int active) {
    return guarded([&] { TraceManager::getInstance().setActiveTo(active != 0); });
}

int quindral_set_thread_name(const char* name) {
    if (name == nullptr) return QUINDRAL_ERROR_ARGUMENT;
    return guarded([&] { TraceManager::setThreadName(name); });
}

int quindral_set_storage(const quindral_storage* storage) {
    if (storage == nullptr) return QUINDRAL_ERROR_ARGUMENT;
    // The switch would not happen (see setFlushStorage), and the storage that
    // made the call would be freed below while in use.
    if (Quindral::insideStorageCall()) return QUINDRAL_ERROR_IN_CALLBACK;
    // In a forked child the slot's mutex may be held by a parent thread that
    // does not exist here; the switch would do nothing there anyway.
    if (Quindral::platform::inForkedChild()) return QUINDRAL_OK;
    return guarded([&] {
        CallbackStorageSlot& slot = callbackStorageSlot();
        Quindral::ScopedLock lock(slot.mutex);
        auto replacement = std::make_unique<Quindral::CallbackStorage>(*storage);
        TraceManager::getInstance().setFlushStorage(replacement.get());
        // The flusher no longer uses the previous one once the switch is made.
        delete slot.current;
        slot.current = replacement.release();
    });
}

}  // extern "C"
