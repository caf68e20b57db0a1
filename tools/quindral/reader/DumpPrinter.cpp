/*
 * Turns decoded trace records into text lines as they arrive, keeping a name table between calls.
 * onName fills that table and onEvents looks ids up while printing, so records must come in stream
 * order, and a redefined id changes later lines only. All output goes through the shared Output
 * buffer, with a chance to flush after each record or event line.
 */
#include "reader/DumpPrinter.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "reader/FittedTable.h"
#include "reader/Numbers.h"
#include "reader/TextEscape.h"

namespace quindral::reader {

// The header is written during construction, so the printer must be created before other output
// that should follow it. `info` is kept as a pointer and read again for each event, so it must
// outlive the printer.
DumpPrinter::DumpPrinter(Output& out, const TraceInfo* info, std::size_t width)
    : out_(out), info_(info), width_(width) {
    if (!info_) return;
    // Thread names can also come from the stream itself; then there are no process lines and each
    // thread line is labelled "stream".
    if (info_->fromSideFile) {
        fmt::format_to(std::back_inserter(out_.buffer()),
                       "side file: process \"{}\" pid={}\nside file: recording started {}\n",
                       escapeForTerminal(info_->processName), info_->pid, escapeForTerminal(info_->recordingStartedUtc));
    }
    for (const ThreadName& t : info_->threads)
        fmt::format_to(std::back_inserter(out_.buffer()), "{}: thread {} \"{}\"\n",
                       info_->fromSideFile ? "side file" : "stream", t.tid,
                       escapeForTerminal(shownThreadName(info_, t.tid)));
}

// Escaping comes before measuring because it can lengthen the text. At width 80 with 50 columns
// used, 80 - 50 - 2 leaves 28 inside the quotes. The comparison keeps the unsigned subtraction
// from wrapping, and the minimum may push a line past the width.
std::string DumpPrinter::fitted(std::string_view text, std::size_t used) const {
    const std::string shown = escapeForTerminal(text);
    if (width_ == 0) return "\"" + shown + "\"";
    const std::size_t room = std::max(kMinNameWidth, width_ > used + 2 ? width_ - used - 2 : 0);
    return "\"" + fitToWidth(shown, room) + "\"";
}

void DumpPrinter::onName(uint64_t offset, uint32_t id, std::string_view text) {
    names_.define(id, text);
    std::string line = fmt::format("{:>10}  name    id=0x{:08x} length={} ", offset, id, text.size() + 1);
    line += fitted(text, displayWidth(line));
    line += '\n';
    out_.buffer() += line;
    out_.maybeFlush();
}

void DumpPrinter::onBufferRecord(uint64_t offset, uint32_t byteCount) {
    fmt::format_to(std::back_inserter(out_.buffer()), "{:>10}  buffer  {} events ({} bytes)\n", offset,
                   byteCount / kEventSize, byteCount);
    out_.maybeFlush();
}

// One event in a line that fits 80 columns for usual values: the raw time
// field (t, µs), the thread (tid), its CPU times so far (user+kernel, µs),
// then the name last so that only it is cut. The name's id is in its name
// record's line; an id without one shows in its <unknown 0x...> label.
void DumpPrinter::onEvents(const Event* events, std::size_t count, uint64_t firstOffset) {
    std::string& b = out_.buffer();
    // Built apart from the output buffer because fitted() needs the width of this line alone;
    // clearing it for each event lets its storage be reused.
    std::string line;
    for (std::size_t i = 0; i < count; ++i) {
        const Event& e = events[i];
        const NameSlot& n = names_.slot(names_.slotFor(e.nameId));
        const char* kind = e.type == kEnter        ? "enter"
                           : e.type == kExit       ? "exit "
                           : e.type == kThreadName ? "thread-name"
                                                   : nullptr;
        line.clear();
        // Offsets are derived from the index: with firstOffset 1000, the third event is at 1000 +
        // 2 * 32 = 1064.
        fmt::format_to(std::back_inserter(line), "{:>10}  ", firstOffset + i * kEventSize);
        if (kind)
            line += kind;
        else
            fmt::format_to(std::back_inserter(line), "type={}", e.type);
        fmt::format_to(std::back_inserter(line), " t={} tid={} ", e.time, e.threadId);
        if (const std::string* thread = info_ ? info_->threadName(e.threadId) : nullptr)
            fmt::format_to(std::back_inserter(line), "(\"{}\") ", escapeForTerminal(*thread));
        line += "cpu=";
        appendMicrosFrom100ns(line, e.userTime);
        line += '+';
        appendMicrosFrom100ns(line, e.kernelTime);
        line += "us ";
        // The label of an unknown id is neither quoted nor cut, so the id in it stays whole and it
        // doesn't look like a recorded name.
        if (n.known)
            line += fitted(n.text, displayWidth(line));
        else
            line += n.text;
        line += '\n';
        b += line;
        out_.maybeFlush();
    }
}

}  // namespace quindral::reader
