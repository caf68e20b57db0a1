// The calling thread's name on Windows: its description, which systems from
// Windows 10 1607 on keep (looked up at run time, so older ones load us too).
#include "ThreadName.h"

#include <windows.h>

namespace Quindral {
namespace platform {

std::string currentThreadSystemName() {
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) return std::string();
    const auto getDescription =
        reinterpret_cast<GetDescription>(reinterpret_cast<void*>(GetProcAddress(kernel, "GetThreadDescription")));
    if (getDescription == nullptr) return std::string();
    PWSTR wide = nullptr;
    if (FAILED(getDescription(GetCurrentThread(), &wide)) || wide == nullptr) return std::string();
    std::string name;
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (bytes > 1) {
        name.resize(static_cast<std::size_t>(bytes));
        WideCharToMultiByte(CP_UTF8, 0, wide, -1, &name[0], bytes, nullptr, nullptr);
        name.resize(static_cast<std::size_t>(bytes - 1));
    }
    LocalFree(wide);
    return name;
}

}  // namespace platform
}  // namespace Quindral
