// ByteRange: a run of bytes in memory, one piece of a gathered write.
#ifndef QUINDRAL_PLATFORM_BYTERANGE_H
#define QUINDRAL_PLATFORM_BYTERANGE_H

#include <cstddef>

namespace Quindral {

struct ByteRange {
    const char* data;
    std::size_t size;
};

}  // namespace Quindral

#endif
