#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace quindral::reader {

inline void appendInt(std::string& out, int64_t v) {
    const fmt::format_int f(v);
    out.append(f.data(), f.size());
}

// A count of 100 ns units as microseconds with one decimal, exactly.
inline void appendMicrosFrom100ns(std::string& out, uint64_t units) {
    const fmt::format_int whole(units / 10);
    out.append(whole.data(), whole.size());
    out += '.';
    out += char('0' + units % 10);
}

// CPU time consumed between two cumulative readings; a counter that went
// backwards (a reused thread id) counts as nothing rather than as 2^64.
inline uint64_t cpuDelta(uint64_t from, uint64_t to) { return to >= from ? to - from : 0; }

}  // namespace quindral::reader
