// CallbackStorage: an IFlushStorage that passes every call on to a C
// program's callbacks (quindral_storage).
#ifndef QUINDRAL_LIBRARY_CALLBACKSTORAGE_H
#define QUINDRAL_LIBRARY_CALLBACKSTORAGE_H

#include "quindral/CInterface.h"
#include "quindral/IFlushStorage.h"

namespace Quindral {

// Holds a copy of the callbacks. Each call forwards the same arguments the
// storage received (the bytes unchanged) with the callbacks' context; a null
// callback is skipped. Nothing escapes: the callbacks are C functions, but a
// C++ program may give ones that throw, and the flush thread must go on.
class CallbackStorage final : public IFlushStorage {
public:
    explicit CallbackStorage(const quindral_storage& callbacks) : callbacks_(callbacks) {}
    virtual ~CallbackStorage() = default;

    void write(const char* data, int size) override {
        if (callbacks_.write == nullptr || size <= 0) return;
        try {
            callbacks_.write(callbacks_.context, data, static_cast<size_t>(size));
        } catch (...) {
            // Dropped, as any storage drops what it cannot deliver.
        }
    }
    void flush() override { call(callbacks_.flush); }
    void open() override { call(callbacks_.open); }
    void close() override { call(callbacks_.close); }

private:
    void call(void (*callback)(void*)) {
        if (callback == nullptr) return;
        try {
            callback(callbacks_.context);
        } catch (...) {
            // As in write.
        }
    }

    const quindral_storage callbacks_;
};

}  // namespace Quindral

#endif
