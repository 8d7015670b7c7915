// The table of template refusals in docs/building.md against the lines `stubtool build`
// prints for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "stubtool/packing/template_refusal.h"
#include "tests/support/doc_table.h"

namespace stubtool {
namespace {

// The code span a cell holds, without its backquotes; the cell as it is when it holds none.
std::string CodeSpan(const std::string& cell) {
    if (cell.size() >= 2 && cell.front() == '`' && cell.back() == '`') {
        return cell.substr(1, cell.size() - 2);
    }
    return cell;
}

TEST(DocumentedRefusals, TheGuideGivesEveryLineOnce) {
    std::vector<std::string> documented;
    for (const doc_table::Row& row :
         doc_table::ReadDocTable("building.md", "| The template | The line |")) {
        ASSERT_EQ(row.size(), 2u);
        documented.push_back(CodeSpan(row[1]));
    }
    ASSERT_FALSE(documented.empty())
        << "no table of template refusals in " << doc_table::DocPath("building.md");
    std::vector<std::string> inCode;
    for (const TemplateRefusalLine& entry : kTemplateRefusalLines) {
        inCode.push_back(entry.line);
    }
    std::sort(documented.begin(), documented.end());
    std::sort(inCode.begin(), inCode.end());
    EXPECT_EQ(documented, inCode);
}

size_t Occurrences(const std::string& text, const std::string& word) {
    size_t count = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        ++count;
    }
    return count;
}

// Each refusal has one line, and a placeholder stands in it once: the detail replaces it and
// nothing else.
TEST(DocumentedRefusals, EachRefusalHasOneLineAndItsPlaceholderOnce) {
    for (const TemplateRefusalLine& entry : kTemplateRefusalLines) {
        SCOPED_TRACE(entry.line);
        EXPECT_EQ(std::count_if(std::begin(kTemplateRefusalLines), std::end(kTemplateRefusalLines),
                                [&](const TemplateRefusalLine& other) {
                                    return other.refusal == entry.refusal;
                                }),
                  1);
        if (entry.placeholder != nullptr) {
            EXPECT_EQ(Occurrences(entry.line, entry.placeholder), 1u);
        }
    }
}

TEST(DocumentedRefusals, TheDetailTakesThePlaceholdersPlace) {
    EXPECT_EQ(TemplateRefusalText(TemplateRefusal::SectionBehindResources, ".tls"),
              "the template has the section \".tls\" behind its resources; only the relocations "
              "may follow them");
    EXPECT_EQ(TemplateRefusalText(TemplateRefusal::DirectoryInResources, "9"),
              "data directory 9 of the template points into its resource section");
    EXPECT_EQ(TemplateRefusalText(TemplateRefusal::NotEditable, "has bytes outside its headers"),
              "the template has bytes outside its headers");
    EXPECT_EQ(TemplateRefusalText(TemplateRefusal::HoldsRecords),
              "the template holds payload records already");
}

} // namespace

} // namespace stubtool
