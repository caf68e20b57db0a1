// OutputFile on Windows: CreateFileA with CREATE_NEW, which fails on any
// existing name; FILE_FLAG_OPEN_REPARSE_POINT makes a symbolic link at the
// name count as existing instead of being followed. The handle is made
// without inheritance.
#include "OutputFile.h"

#include <windows.h>

namespace Quindral {

OutputFile::OutputFile() { handle_.file = INVALID_HANDLE_VALUE; }

OutputFile::~OutputFile() { close(); }

OutputFile::Created OutputFile::createNew(const char* name) {
    if (isOpen() || name == nullptr) return Created::failed;
    HANDLE file = CreateFileA(name, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? Created::nameTaken : Created::failed;
    }
    handle_.file = file;
    return Created::yes;
}

std::size_t OutputFile::writeSome(const char* data, std::size_t size) {
    if (!isOpen() || size == 0) return 0;
    const DWORD chunk = size < 0x40000000u ? static_cast<DWORD>(size) : 0x40000000u;
    DWORD written = 0;
    if (!WriteFile(static_cast<HANDLE>(handle_.file), data, chunk, &written, nullptr)) return 0;
    return written;
}

// WriteFile does not gather: the first range's bytes.
std::size_t OutputFile::writeSomeGathered(const ByteRange* ranges, std::size_t count, std::size_t skipInFirst) {
    if (count == 0 || ranges[0].size <= skipInFirst) return 0;
    return writeSome(ranges[0].data + skipInFirst, ranges[0].size - skipInFirst);
}

void OutputFile::close() {
    if (!isOpen()) return;
    CloseHandle(static_cast<HANDLE>(handle_.file));
    handle_.file = INVALID_HANDLE_VALUE;
}

bool OutputFile::writeAllInCrash(const ByteRange* ranges, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t written = 0;
        while (written < ranges[i].size) {
            const std::size_t taken = writeSome(ranges[i].data + written, ranges[i].size - written);
            if (taken == 0) return false;
            written += taken;
        }
    }
    return true;
}

// Handles are not reused under the library the way POSIX descriptor numbers are.
bool OutputFile::stillOurs() { return true; }

bool OutputFile::isOpen() const { return handle_.file != INVALID_HANDLE_VALUE; }

}  // namespace Quindral
