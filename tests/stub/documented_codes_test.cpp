// The exit code table of docs/running.md against the codes the stub ends a run with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "stub/common/error_codes.h"
#include "tests/support/doc_table.h"

namespace {

// The number a cell starts with, decimal or 0x hex; false when it starts with none.
bool LeadingCode(const std::string& cell, uint32_t& code, size_t& end) {
    if (cell.empty() || !std::isdigit(static_cast<unsigned char>(cell[0]))) {
        return false;
    }
    code = static_cast<uint32_t>(std::stoul(cell, &end, 0));
    return true;
}

// The codes the table gives a row of their own, in its order; the rows of a kind of code
// ("negative", "any other Win32 code") name none. A row that shows its code in hex too,
// as "1287 (0x507)", must show the same code.
std::vector<uint32_t> DocumentedCodes() {
    std::vector<uint32_t> codes;
    for (const doc_table::Row& row :
         doc_table::ReadDocTable("running.md", "| Exit code | When |")) {
        uint32_t code = 0;
        size_t end = 0;
        if (row.empty() || !LeadingCode(row[0], code, end)) {
            continue;
        }
        const std::string rest = row[0].substr(end);
        uint32_t again = 0;
        size_t hexEnd = 0;
        if (rest.rfind(" (0x", 0) == 0 && LeadingCode(rest.substr(2), again, hexEnd)) {
            EXPECT_EQ(again, code) << row[0];
        }
        codes.push_back(code);
    }
    return codes;
}

TEST(DocumentedCodes, EveryRunExitCodeHasOneRowAndEveryRowIsOne) {
    std::vector<uint32_t> documented = DocumentedCodes();
    ASSERT_FALSE(documented.empty())
        << "no exit code table in " << doc_table::DocPath("running.md");
    std::sort(documented.begin(), documented.end());
    std::vector<uint32_t> inCode(std::begin(kRunExitCodes), std::end(kRunExitCodes));
    std::sort(inCode.begin(), inCode.end());
    EXPECT_EQ(documented, inCode);
}

} // namespace
