/*
 * Fits UTF-8 text into a given number of columns, counting each code point as one. fitToWidth
 * shortens a string in the middle and wrapLines breaks text at spaces. FittedTable stores its rows
 * until render, because column widths, and with them the choice of columns that fit, depend on
 * every row.
 */
#include "reader/FittedTable.h"

#include <algorithm>
#include <numeric>

namespace quindral::reader {

namespace {
// UTF-8 continuation bytes have 10 as their top two bits. In "é" (C3 A9) the first byte counts as
// a column and the second doesn't.
bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
constexpr std::string_view kCut = "...";
constexpr std::size_t kNameGap = 2;  // spaces between the numbers and the name
}  // namespace

std::size_t displayWidth(std::string_view text) {
    return std::size_t(std::count_if(text.begin(), text.end(), [](char c) { return !continuationByte(c); }));
}

std::string fitToWidth(std::string_view text, std::size_t width) {
    if (displayWidth(text) <= width) return std::string(text);
    if (width <= kCut.size()) return std::string(kCut.substr(0, width));
    const std::size_t keep = width - kCut.size();
    // The head gets the odd column: width 10 keeps 7, as 4 and 3, so "abcdefghijkl" becomes
    // "abcd...jkl".
    const std::size_t head = (keep + 1) / 2, tail = keep - head;
    // The byte offset where the code point number `n` starts.
    const auto byteOfCodePoint = [&text](std::size_t n) {
        // An n equal to the number of code points runs to text.size(). At width 4 the tail is
        // empty and relies on this.
        std::size_t at = 0;
        for (std::size_t seen = 0; at < text.size(); ++at)
            if (!continuationByte(text[at]) && seen++ == n) break;
        return at;
    };
    const std::size_t total = displayWidth(text);
    std::string out(text.substr(0, byteOfCodePoint(head)));
    out += kCut;
    out += text.substr(byteOfCodePoint(total - tail));
    return out;
}

// Newlines in the text stay as breaks, and each output line ends in one even if the text doesn't.
// The indent goes on continuation lines only.
std::string wrapLines(std::string_view text, std::size_t width, std::size_t indent) {
    std::string out;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        std::size_t room = width;
        while (displayWidth(line) > room) {
            // The last space that leaves a first part within the room.
            std::size_t cut = std::string_view::npos, columns = 0;
            for (std::size_t i = 0; i < line.size() && columns <= room; ++i) {
                // Marks the first space of a run, so no spaces trail. A space just past a full
                // line counts too: "abc def" at width 3 breaks after "abc".
                if (line[i] == ' ' && i > 0 && line[i - 1] != ' ') cut = i;
                if (!continuationByte(line[i])) ++columns;
            }
            // A word longer than the room: it stands alone on its line.
            if (cut == std::string_view::npos) cut = line.find(' ', line.find_first_not_of(' '));
            if (cut == std::string_view::npos) break;
            out += line.substr(0, cut);
            out += '\n';
            out.append(indent, ' ');
            line.remove_prefix(cut);
            while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
            // At least one column remains even if the indent fills the width, which also keeps the
            // subtraction from wrapping.
            room = width > indent ? width - indent : 1;
        }
        out += line;
        out += '\n';
    }
    return out;
}

FittedTable::FittedTable(std::vector<Column> columns, std::string nameHeader)
    : columns_(std::move(columns)), nameHeader_(std::move(nameHeader)) {}

// Missing cells become empty and surplus ones are dropped, so the name always lands at index
// columns_.size(), where render reads it.
void FittedTable::addRow(std::vector<std::string> cells, std::string name) {
    cells.resize(columns_.size());
    cells.push_back(std::move(name));
    rows_.push_back(std::move(cells));
}

std::string FittedTable::render(std::size_t width, bool cutNames) const {
    const std::size_t n = columns_.size();
    std::vector<std::size_t> widths(n + 1);
    for (std::size_t c = 0; c < n; ++c) widths[c] = displayWidth(columns_[c].header);
    widths[n] = displayWidth(nameHeader_);
    for (const auto& row : rows_)
        for (std::size_t c = 0; c <= n; ++c) widths[c] = std::max(widths[c], displayWidth(row[c]));

    // Number columns by priority, each kept while the name keeps its room.
    std::vector<std::size_t> byPriority(n);
    std::iota(byPriority.begin(), byPriority.end(), std::size_t(0));
    std::stable_sort(byPriority.begin(), byPriority.end(),
                     [this](std::size_t a, std::size_t b) { return columns_[a].priority < columns_[b].priority; });
    // Short names reserve just what they need, leaving more room for number columns.
    const std::size_t nameRoom = std::min(widths[n], kMinNameWidth);
    std::vector<bool> shown(n, false);
    std::size_t used = kNameGap + nameRoom;
    bool first = true;
    for (std::size_t c : byPriority) {
        const std::size_t cost = widths[c] + (first ? 0 : 1);
        // Stops at the first column that doesn't fit, so a narrower one of lower priority never
        // appears in its place.
        if (used + cost > width) break;
        used += cost;
        shown[c] = true;
        first = false;
    }
    // The name takes what the numbers leave. Columns of 5, 6 and 7 need 20 with separators and 22
    // with the gap, so width 40 gives the name 18.
    const std::size_t nameWidth = width > used - nameRoom ? width - (used - nameRoom) : nameRoom;

    std::string out;
    const auto line = [&](const std::vector<std::string>& cells, const std::string& name) {
        bool any = false;
        for (std::size_t c = 0; c < n; ++c) {
            if (!shown[c]) continue;
            if (any) out += ' ';
            any = true;
            out.append(widths[c] - std::min(widths[c], displayWidth(cells[c])), ' ');
            out += cells[c];
        }
        if (any) out.append(kNameGap, ' ');
        out += cutNames ? fitToWidth(name, nameWidth) : name;
        while (!out.empty() && out.back() == ' ') out.pop_back();
        // Added after the trimming, this newline also stops the next row's trimming from reaching
        // back into this one.
        out += '\n';
    };
    std::vector<std::string> headers;
    for (const Column& c : columns_) headers.push_back(c.header);
    line(headers, nameHeader_);
    for (const auto& row : rows_) line(row, row[n]);
    return out;
}

}  // namespace quindral::reader
