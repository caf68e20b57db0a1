// Parsing of QUINDRAL_CPU_TIMES.
#include "CpuTimesSetting.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace Quindral {
namespace platform {

bool parseCpuTimesSetting(const char* text, CpuTimesSetting& setting) {
    if (text == nullptr) return false;
    if (std::strcmp(text, "exact") == 0 || std::strcmp(text, "syscall") == 0 || std::strcmp(text, "off") == 0) {
        // Starts from a fresh value, so an interval the caller's setting held before does not
        // survive beside another method.
        setting = CpuTimesSetting{};
        // The first letter is enough here, since the three accepted words differ in it; "exact" is
        // what the fresh value already holds.
        if (text[0] == 's') setting.method = CpuTimesSetting::Method::syscall;
        if (text[0] == 'o') setting.method = CpuTimesSetting::Method::off;
        return true;
    }
    static const char kEvery[] = "every:";
    if (std::strncmp(text, kEvery, sizeof(kEvery) - 1) != 0) return false;
    const char* digits = text + sizeof(kEvery) - 1;
    std::uint64_t value = 0;
    if (*digits == '\0') return false;
    for (const char* at = digits; *at != '\0'; ++at) {
        if (*at < '0' || *at > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(*at - '0');
        // The bound holds before each further digit, so value never passes 10000000009, which fits
        // 64 bits, and the cast to 32 bits below loses nothing.
        if (value > 1000000000) return false;
    }
    if (value == 0) return false;
    setting = CpuTimesSetting{};
    setting.method = CpuTimesSetting::Method::every;
    setting.everyMicroseconds = static_cast<std::uint32_t>(value);
    return true;
}

CpuTimesSetting defaultCpuTimesSetting(std::uint32_t buildRefreshMicroseconds) {
    CpuTimesSetting setting;
    if (buildRefreshMicroseconds > 0) {
        setting.method = CpuTimesSetting::Method::every;
        setting.everyMicroseconds = buildRefreshMicroseconds;
    }
    return setting;
}

CpuTimesSetting cpuTimesSettingFor(const char* value, std::uint32_t buildRefreshMicroseconds) {
    // A failed parse leaves this default in place, so it is what a bad value returns.
    CpuTimesSetting setting = defaultCpuTimesSetting(buildRefreshMicroseconds);
    if (value != nullptr && !parseCpuTimesSetting(value, setting)) {
        std::fprintf(stderr,
                     "quindral: QUINDRAL_CPU_TIMES=\"%.40s\" is not exact, syscall, every:N (N us, 1 or more) or off; "
                     "using the default\n",
                     value);
    }
    return setting;
}

namespace {

#ifndef QUINDRAL_CPU_TIMES_REFRESH_US
#define QUINDRAL_CPU_TIMES_REFRESH_US 0
#endif
// Checked before the conversion to unsigned below, which would turn -1 into 4294967295.
static_assert(QUINDRAL_CPU_TIMES_REFRESH_US >= 0, "QUINDRAL_CPU_TIMES_REFRESH_US must not be negative");
constexpr std::uint32_t kBuildRefreshUs = QUINDRAL_CPU_TIMES_REFRESH_US;

// The process's setting, as (method + 1) | N << 8; 0 until decided.
std::atomic<std::uint64_t> decidedSetting{0};

}  // namespace

CpuTimesSetting cpuTimesSetting() {
    std::uint64_t encoded = decidedSetting.load(std::memory_order_acquire);
    if (encoded == 0) {
        const char* value = cpuTimesVariable();
        CpuTimesSetting setting = defaultCpuTimesSetting(kBuildRefreshUs);
        // On a bad value setting keeps the default; the thread that wins the exchange below then
        // calls cpuTimesSettingFor only for its message.
        const bool valid = value == nullptr || parseCpuTimesSetting(value, setting);
        // The added 1 keeps exact with interval 0 from encoding as 0, which means undecided.
        // every:250 gives 3 | 250 << 8 = 64003, decoded below as method 3 - 1 and interval 64003
        // >> 8 = 250.
        const std::uint64_t mine =
            (static_cast<std::uint64_t>(setting.method) + 1) | static_cast<std::uint64_t>(setting.everyMicroseconds) << 8;
        std::uint64_t expected = 0;
        // Threads that decide at once decide alike; the first reports a bad value.
        if (decidedSetting.compare_exchange_strong(expected, mine, std::memory_order_acq_rel) && !valid) {
            (void)cpuTimesSettingFor(value, kBuildRefreshUs);
        }
        // Read again because another thread may have stored first; winner and losers then return
        // the same stored setting.
        encoded = decidedSetting.load(std::memory_order_acquire);
    }
    CpuTimesSetting setting;
    setting.method = static_cast<CpuTimesSetting::Method>((encoded & 0xFF) - 1);
    setting.everyMicroseconds = static_cast<std::uint32_t>(encoded >> 8);
    return setting;
}

}  // namespace platform
}  // namespace Quindral
