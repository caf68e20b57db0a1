// Storage of the test seams: all off unless a test or benchmark sets them.
#include "TestSeams.h"

namespace Quindral {
namespace seams {

std::atomic<std::uint32_t (*)()> tickCount{nullptr};
std::atomic<std::int64_t (*)()> counterNow{nullptr};
std::atomic<platform::ThreadTimes (*)()> threadTimes{nullptr};
std::atomic<bool> frequencyUnreadable{false};
std::atomic<bool> threadCreationFails{false};

}  // namespace seams
}  // namespace Quindral
