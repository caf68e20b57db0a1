// Windows has no fork: a process never starts as a copy of another one.
#include "Process.h"

namespace Quindral {
namespace platform {
namespace detail {

std::atomic<bool> forkedChild{false};

}  // namespace detail
}  // namespace platform
}  // namespace Quindral
