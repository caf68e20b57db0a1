#include "reader/DumpPrinter.h"

#include <iterator>

#include <fmt/format.h>

#include "reader/Numbers.h"
#include "reader/TextEscape.h"

namespace quindral::reader {

DumpPrinter::DumpPrinter(Output& out, const TraceInfo* info) : out_(out), info_(info) {
    if (!info_) return;
    if (info_->fromSideFile) {
        fmt::format_to(std::back_inserter(out_.buffer()), "side file: process \"{}\" pid={} recording started {}\n",
                       escapeForTerminal(info_->processName), info_->pid, info_->recordingStartedUtc);
    }
    for (const ThreadName& t : info_->threads)
        fmt::format_to(std::back_inserter(out_.buffer()), "{}: thread {} \"{}\"\n",
                       info_->fromSideFile ? "side file" : "stream", t.tid,
                       escapeForTerminal(shownThreadName(info_, t.tid)));
}

void DumpPrinter::onName(uint64_t offset, uint32_t id, std::string_view text) {
    names_.define(id, text);
    fmt::format_to(std::back_inserter(out_.buffer()), "{:>10}  name    id=0x{:08x} length={} \"{}\"\n", offset, id,
                   text.size() + 1, escapeForTerminal(text));
    out_.maybeFlush();
}

void DumpPrinter::onBufferRecord(uint64_t offset, uint32_t byteCount) {
    fmt::format_to(std::back_inserter(out_.buffer()), "{:>10}  buffer  {} events ({} bytes)\n", offset,
                   byteCount / kEventSize, byteCount);
    out_.maybeFlush();
}

void DumpPrinter::onEvents(const Event* events, std::size_t count, uint64_t firstOffset) {
    std::string& b = out_.buffer();
    for (std::size_t i = 0; i < count; ++i) {
        const Event& e = events[i];
        const NameSlot& n = names_.slot(names_.slotFor(e.nameId));
        const char* kind = e.type == kEnter        ? "enter"
                           : e.type == kExit       ? "exit "
                           : e.type == kThreadName ? "thread-name"
                                                   : nullptr;
        fmt::format_to(std::back_inserter(b), "{:>10}    event time={} thread={} ", firstOffset + i * kEventSize,
                       e.time, e.threadId);
        if (const std::string* thread = info_ ? info_->threadName(e.threadId) : nullptr)
            fmt::format_to(std::back_inserter(b), "(\"{}\") ", escapeForTerminal(*thread));
        if (kind)
            b += kind;
        else
            fmt::format_to(std::back_inserter(b), "type={}", e.type);
        fmt::format_to(std::back_inserter(b), " name=0x{:08x} ", e.nameId);
        if (n.known)
            fmt::format_to(std::back_inserter(b), "\"{}\"", escapeForTerminal(n.text));
        else
            b += n.text;
        b += " user=";
        appendMicrosFrom100ns(b, e.userTime);
        b += "us kernel=";
        appendMicrosFrom100ns(b, e.kernelTime);
        b += "us\n";
        out_.maybeFlush();
    }
}

}  // namespace quindral::reader
