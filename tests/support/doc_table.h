#pragma once
// A table of one of the guides in docs/, read so that a test can hold it against the code
// that the table describes. Tests run with STUB_TEST_DATA set to their own source folder,
// two levels below the tree's top.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace doc_table {

using Row = std::vector<std::string>;

inline std::string DocPath(const std::string& name) {
    const char* data = std::getenv("STUB_TEST_DATA");
    return std::string(data != nullptr ? data : ".") + "/../../docs/" + name;
}

inline std::string Trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The cells of "| a | b \| c |": "a" and "b | c".
inline Row Cells(const std::string& line) {
    Row cells;
    std::string cell;
    for (size_t i = 1; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
            cell += '|';
            ++i;
        } else if (line[i] == '|') {
            cells.push_back(Trimmed(cell));
            cell.clear();
        } else {
            cell += line[i];
        }
    }
    return cells;
}

// The body rows of the table in `name` whose header row is `header` (as written, such as
// "| Exit code | When |"); none when the guide holds no such table.
inline std::vector<Row> ReadDocTable(const std::string& name, const std::string& header) {
    std::ifstream doc(DocPath(name));
    std::string line;
    while (std::getline(doc, line) && line != header) {
    }
    std::vector<Row> rows;
    if (!std::getline(doc, line)) { // the separator row
        return rows;
    }
    while (std::getline(doc, line) && !line.empty() && line[0] == '|') {
        rows.push_back(Cells(line));
    }
    return rows;
}

} // namespace doc_table
