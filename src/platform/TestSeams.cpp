// Storage of the test seams: all off unless a test or benchmark sets them.
// Empty in the shipped library, which is built without QUINDRAL_TEST_SEAMS.
#include "TestSeams.h"

#ifdef QUINDRAL_TEST_SEAMS

namespace Quindral {
namespace seams {

std::atomic<TickCountRead> tickCount{nullptr};
std::atomic<CounterRead> counterNow{nullptr};
std::atomic<ThreadTimesRead> threadTimes{nullptr};
std::atomic<bool> frequencyUnreadable{false};
std::atomic<bool> threadCreationFails{false};

}  // namespace seams
}  // namespace Quindral

#endif
