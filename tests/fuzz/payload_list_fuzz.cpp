// Arbitrary bytes as the text of a payload list, through the checks `pack` and `build` make
// before they look for a file: the first byte chooses --name-code-page (none, or one of the
// code pages), the rest is the list. Whatever the input, every name admitted obeys the name
// rule and converts back to the list's text, IDs count up from 1000, names differ as NTFS
// compares them, and a refusal names the list and the line in a message of bounded length.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "stub/payload/payload_record.h"
#include "stub/payload/working_directory.h"
#include "stubtool/packing/payload_names.h"
#include "stubtool/platform/code_page.h"
#include "stubtool/platform/name_case.h"
#include "tests/fuzz/fuzz_require.h"

namespace stubtool {
namespace {

constexpr unsigned kCodePages[] = {874,  932,  936,  949,  950,  1250, 1251,
                                   1252, 1253, 1254, 1255, 1256, 1257, 1258};
constexpr size_t kCodePageCount = sizeof(kCodePages) / sizeof(kCodePages[0]);

void CheckSplit(std::string_view text, const std::vector<ListEntry>& entries) {
    int line = 0;
    for (const ListEntry& entry : entries) {
        Require(entry.line > line);
        line = entry.line;
        Require(!entry.name.empty() && entry.name[0] != '#');
        Require(entry.name.find('\n') == std::string::npos);
        Require(text.find(entry.name) != std::string_view::npos);
    }
}

void CheckAdmitted(const PayloadListOptions& options, const ListEntry& entry) {
    const std::string& bytes = entry.recordName;
    Require(bytes.size() <= kMaxRecordNameLength);
    const NameBytes kind = options.nameCodePage ? NameBytes::ForOneCodePage : NameBytes::Ascii;
    Require(FindBuildNameFault(bytes.data(), bytes.size(), kind) == NameFault::None);
    if (!options.nameCodePage) {
        Require(bytes == entry.name);
        return;
    }
    std::string back;
    Require(CodePageToUtf8(*options.nameCodePage, bytes, back) && back == entry.name);
}

void CheckRefusal(const PayloadListOptions& options, const ListEntry& entry, size_t inputSize,
                  const std::string& error) {
    const std::string where = Where(options, entry.line);
    Require(error.size() > where.size() && error.compare(0, where.size(), where) == 0);
    // Control bytes are spelled out in four characters, and a message names two names at most.
    Require(error.size() <= 8 * inputSize + 1024);
}

int TestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    PayloadListOptions options;
    options.listPath = "payload.list";
    if (data[0] % (kCodePageCount + 1) != 0) {
        options.nameCodePage = kCodePages[data[0] % (kCodePageCount + 1) - 1];
    }
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<ListEntry> entries = SplitPayloadList(text);
    CheckSplit(text, entries);

    PayloadNameRule rule(options);
    std::set<std::u16string> names;
    for (ListEntry& entry : entries) {
        int id = 0;
        const pe::Status admitted = rule.Admit(entry, id);
        if (!admitted) {
            CheckRefusal(options, entry, size, admitted.sentence());
            return 0;
        }
        Require(id == kFirstPayloadId + static_cast<int>(names.size()));
        Require(names.insert(NtfsNameKey(entry.name)).second);
        CheckAdmitted(options, entry);
    }
    return 0;
}

} // namespace
} // namespace stubtool

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return stubtool::TestOneInput(data, size);
}
