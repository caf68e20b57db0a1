// The cap on buffers waiting to be written and what a recording thread does at
// it, from QUINDRAL_BUFFER_MB and QUINDRAL_WHEN_FULL.
#ifndef QUINDRAL_COLLECT_BUFFERLIMITS_H
#define QUINDRAL_COLLECT_BUFFERLIMITS_H

#include <cstdint>
#include <string>

#include "quindral/TraceManager.h"

namespace Quindral {

enum class WhenFull {
    // The events that find no room are counted, and a loss marker tells of them.
    Drop,
    // The recording thread waits until there is room.
    Wait,
};

struct BufferLimits {
    // 64 MiB: about 200 full buffers, a quarter of a second of 8 threads
    // recording flat out with exact CPU times, or a storage stall of 20 ms at the
    // fastest rate the fast mode reaches, while small beside the memory of a
    // program that threads that much.
    static constexpr std::uint64_t kDefaultMegabytes = 64;
    static constexpr std::uint64_t kMaxMegabytes = 256;

    // Bytes of buffer slots handed over and not yet given back.
    std::uint64_t capBytes = kDefaultMegabytes << 20;
    WhenFull whenFull = WhenFull::Drop;
};

// The limits the two variables' values give (null: unset). `complaints` gets
// one line (ending in a newline) per invalid value, which then keeps its
// default: QUINDRAL_BUFFER_MB is a whole number of MiB from 1 to 256,
// QUINDRAL_WHEN_FULL is "drop" or "wait".
BufferLimits parseBufferLimits(const char* bufferMegabytes, const char* whenFull, std::string& complaints);

// The process's limits: read from the environment on the first call, which
// writes any complaint to stderr; the same afterwards.
const BufferLimits& processBufferLimits();

// Sets a manager's limits, in place of the process's (tests).
struct ManagerLimits {
    static void set(TraceManager& manager, const BufferLimits& limits) {
        manager.capBytes_ = limits.capBytes;
        manager.waitWhenFull_ = limits.whenFull == WhenFull::Wait;
    }
};

}  // namespace Quindral

#endif
