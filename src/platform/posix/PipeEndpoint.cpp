// Placeholder until the live endpoint lands.
#include "PipeEndpoint.h"

namespace Quindral {

const char* const kTracePipeName = "vmq.trace.pipe.1";

PipeEndpoint::PipeEndpoint() = default;
PipeEndpoint::~PipeEndpoint() = default;
void PipeEndpoint::create(const char*) {}
std::size_t PipeEndpoint::writeSome(const char*, std::size_t) { return 0; }
bool PipeEndpoint::writeAll(const char*, std::size_t size) { return size == 0; }
void PipeEndpoint::close() {}
bool PipeEndpoint::exists() const { return false; }

}  // namespace Quindral
