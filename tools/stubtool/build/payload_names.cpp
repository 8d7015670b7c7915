/*
 * Splits the text of a payload list into entries and decides, one entry at a time, whether a name
 * may go into the payload and under which resource ID. SplitPayloadList only cuts and trims;
 * PayloadNameRule::Admit then numbers, encodes and checks an entry. The rule remembers how many
 * entries it admitted and which names it saw, so one object must see the entries of one list, in
 * list order. No payload file is opened or looked for here.
 */
#include "tools/stubtool/build/payload_names.h"

#include <algorithm>
#include <cstdio>

#include "payload/payload_record.h"
#include "payload/working_directory.h"
#include "tools/stubtool/ascii.h"
#include "tools/stubtool/platform/code_page.h"

namespace {

// Returns part of the caller's text without copying it, so the text must outlive the result. The
// carriage return of a CRLF line end goes with the blanks.
std::string_view Trim(std::string_view text) {
    const std::string_view blanks = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string DescribeNameFault(NameFault fault) {
    switch (fault) {
    case NameFault::TrailingDotOrSpace:
        return "Windows drops trailing dots and spaces, so the file would get another name";
    case NameFault::DeviceName:
        return "Windows reserves it for a device (CON, PRN, AUX, NUL, CONIN$, CONOUT$, and COM "
               "and LPT with a digit or one character that is not ASCII, also with an "
               "extension)";
    case NameFault::AboveAscii:
        return "it holds bytes above 0x7F; the stub gives a name's bytes to Windows, which "
               "reads them in the ANSI code page of the system it runs on, so the name would "
               "arrive garbled wherever that code page is another; use ASCII, or "
               "--name-code-page N for a payload made for the systems of code page N";
    default:
        return "it must not hold '\\', '/', ':', '<', '>', '\"', '|', '?', '*' or control "
               "characters, nor be \".\" or \"..\"";
    }
}

} // namespace

std::vector<ListEntry> SplitPayloadList(std::string_view text) {
    std::vector<ListEntry> entries;
    int line = 0;
    // A final line break leaves one more, empty line, which is counted but yields no entry: for
    // "a\n", size 2, start goes 0, 2, 3.
    for (size_t start = 0; start <= text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        ++line;
        const std::string_view name = Trim(text.substr(start, end - start));
        if (!name.empty() && name[0] != '#') {
            // Copies the name twice, so entries do not depend on `text` staying alive; the second
            // copy is what EncodeName may replace.
            entries.push_back({line, std::string(name), std::string(name)});
        }
        start = end + 1;
    }
    return entries;
}

std::string Quoted(std::string_view name) {
    std::string out = "\"";
    for (const char c : name) {
        // Compared as unsigned so that the bytes of UTF-8 characters are not mistaken for control
        // bytes where char is signed.
        if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", static_cast<unsigned char>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string Where(const PayloadListOptions& options, int line) {
    return options.listPath.u8string() + ":" + std::to_string(line) + ": ";
}

// Stops at the first refusal. EncodeName must precede CheckRecordName, which reads the recordName
// it sets, and CheckUnique comes last so that only names that passed the rest are remembered. The
// count rises on success alone; `id` is written even when the entry is refused, so it means
// nothing then.
bool PayloadNameRule::Admit(ListEntry& entry, int& id, std::string& error) {
    if (!NextId(entry, id, error) || !EncodeName(entry, error) || !CheckRecordName(entry, error) ||
        !CheckUnique(entry, error)) {
        return false;
    }
    ++admitted_;
    return true;
}

bool PayloadNameRule::NextId(const ListEntry& entry, int& id, std::string& error) const {
    // Nothing admitted yet gives 1000; with 64536 admitted the next would be 65536, beyond 16
    // bits, and is refused.
    id = kFirstPayloadId + admitted_;
    if (id <= kLastPayloadId) {
        return true;
    }
    error = Where(options_, entry.line) + "the list has more entries than RT_RCDATA IDs " +
            std::to_string(kFirstPayloadId) + " to " + std::to_string(kLastPayloadId) + " can hold";
    return false;
}

// The record's name: the list's name, or its bytes in the chosen code page.
bool PayloadNameRule::EncodeName(ListEntry& entry, std::string& error) const {
    if (!options_.nameCodePage) {
        return true;
    }
    if (!Utf8ToCodePage(*options_.nameCodePage, entry.name, entry.recordName)) {
        error = Where(options_, entry.line) + Quoted(entry.name) +
                " is not UTF-8 text that code page " + std::to_string(*options_.nameCodePage) +
                " can hold";
        return false;
    }
    return true;
}

bool PayloadNameRule::CheckRecordName(const ListEntry& entry, std::string& error) const {
    const std::string& name = entry.recordName;
    const std::string inCodePage =
        options_.nameCodePage ? " in code page " + std::to_string(*options_.nameCodePage) : "";
    // Measured on the encoded bytes, which may be fewer than the list's UTF-8, so a name too long
    // as listed can still fit.
    if (name.size() > kMaxRecordNameLength) {
        error = Where(options_, entry.line) + Quoted(entry.name) + " is " +
                std::to_string(name.size()) + " bytes long" + inCodePage +
                "; a payload file name holds at most " + std::to_string(kMaxRecordNameLength) +
                " bytes";
        return false;
    }
    const NameFault fault =
        FindBuildNameFault(name.data(), name.size(),
                           options_.nameCodePage ? NameBytes::ForOneCodePage : NameBytes::Ascii);
    if (fault != NameFault::None) {
        const std::string asBytes = inCodePage.empty() ? "" : " (as its bytes" + inCodePage + ")";
        error = Where(options_, entry.line) + Quoted(entry.name) + " is not a plain file name" +
                asBytes + ": " + DescribeNameFault(fault);
        return false;
    }
    return true;
}

// Names that differ only by trailing dots or spaces name one file on Windows; such a name was
// refused before, so comparing regardless of case is all that is left to do. The list's text
// is compared: a trail byte of a double-byte character is no letter.
bool PayloadNameRule::CheckUnique(const ListEntry& entry, std::string& error) {
    // A taken key leaves the map unchanged, and `earlier` then leads to the first entry of that
    // name, whose line the message gives.
    const auto [earlier, added] = seen_.emplace(LowerAscii(entry.name), entry);
    if (added) {
        return true;
    }
    error = Where(options_, entry.line) + Quoted(entry.name) + " has the same name as " +
            Quoted(earlier->second.name) + " on line " + std::to_string(earlier->second.line) +
            " (names must differ regardless of case)";
    return false;
}
