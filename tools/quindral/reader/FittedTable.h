#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quindral::reader {

// Number of terminal columns `text` takes: one per code point (text that was
// escaped for a terminal holds no controls).
std::size_t displayWidth(std::string_view text);

// `text` in at most `width` columns: kept whole when it fits, else its
// beginning and end with "..." between them, cut between code points.
std::string fitToWidth(std::string_view text, std::size_t width);

// `text` wrapped at spaces so that no line is longer than `width` where a
// word allows; every line after a line's first starts with `indent` spaces.
// Lines of `text` are wrapped one by one.
std::string wrapLines(std::string_view text, std::size_t width, std::size_t indent = 2);

// A text table fitted to a terminal's width: right-aligned number columns,
// then one left-aligned name column that takes the rest of the line. When not
// every column fits, the columns of lowest priority are left out, so a narrow
// terminal shows the most important figures and wider ones use the room.
// Cells are given as they are shown (already escaped for a terminal).
class FittedTable {
public:
    struct Column {
        std::string header;
        int priority = 0;  // lower is kept first
    };

    // Number columns in the order they are shown, then the name column's header.
    FittedTable(std::vector<Column> columns, std::string nameHeader);

    // One cell per number column, then the name.
    void addRow(std::vector<std::string> cells, std::string name);

    // The least width the name column gets before number columns are left out.
    static constexpr std::size_t kMinNameWidth = 32;

    // The table with a header line in `width` columns. With `cutNames`
    // (output to a terminal) a name longer than its column is cut in the
    // middle; otherwise names are written whole, past the width if need be.
    std::string render(std::size_t width, bool cutNames) const;

private:
    std::vector<Column> columns_;
    std::string nameHeader_;
    std::vector<std::vector<std::string>> rows_;  // number cells, then the name
};

}  // namespace quindral::reader
