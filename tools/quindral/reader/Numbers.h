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

// A count of nanoseconds as microseconds, with three decimals where it is
// not whole; negative counts keep their sign.
inline void appendMicrosFromNanos(std::string& out, int64_t ns) {
    if (ns < 0) {
        out += '-';
        ns = -ns;
    }
    const fmt::format_int whole(ns / 1000);
    out.append(whole.data(), whole.size());
    const auto frac = static_cast<unsigned>(ns % 1000);
    if (frac == 0) return;
    out += '.';
    out += char('0' + frac / 100);
    out += char('0' + frac / 10 % 10);
    out += char('0' + frac % 10);
}

// The mean of `calls` durations summing to `totalUs` µs, in nanoseconds,
// rounded to the nearest: exact to the ns whatever the sum, so that a mean
// of 1.999 µs is not taken for 1 or 2.
inline int64_t meanNanos(int64_t totalUs, uint64_t calls) {
    if (calls == 0 || totalUs <= 0) return 0;
    const auto total = uint64_t(totalUs);
    // The remainder is below `calls`, which a trace keeps far below 2^54.
    return int64_t(total / calls * 1000 + (total % calls * 1000 + calls / 2) / calls);
}
// A mean for csv and json: whole µs as an integer, else three decimals.
inline std::string meanText(int64_t totalUs, uint64_t calls) {
    std::string s;
    appendMicrosFromNanos(s, meanNanos(totalUs, calls));
    return s;
}
// A mean for the tables, always with three decimals so the column aligns.
inline std::string meanTableText(int64_t totalUs, uint64_t calls) {
    return fmt::format("{:.3f}", double(meanNanos(totalUs, calls)) / 1000.0);
}

// Durations as the tables show them.
inline std::string msText(int64_t us) { return fmt::format("{:.3f}", double(us) / 1000.0); }
inline std::string msTextFrom100ns(uint64_t units) { return fmt::format("{:.3f}", double(units) / 10000.0); }
inline std::string usTextFrom100ns(uint64_t units) {
    std::string s;
    appendMicrosFrom100ns(s, units);
    return s;
}

// CPU time consumed between two cumulative readings; a counter that went
// backwards (a reused thread id) counts as nothing rather than as 2^64.
inline uint64_t cpuDelta(uint64_t from, uint64_t to) { return to >= from ? to - from : 0; }

}  // namespace quindral::reader
