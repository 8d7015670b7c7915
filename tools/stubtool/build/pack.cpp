/*
 * Turns a payload list into record files, a resource script naming them and, on request, a make
 * rule. ResolvePayloadList does the checks that need no file contents: it reads the list, settles
 * each name and finds each file with its size and time. PackPayload runs it first, then builds the
 * records in memory, and only after that writes: records, script, dependency file. The first
 * refusal ends the run, so a bad entry is reported before the output directory is touched.
 */
#include "tools/stubtool/build/pack.h"

#include "tools/stubtool/ascii.h"
#include "tools/stubtool/platform/code_page.h"
#include "tools/stubtool/platform/file_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>

#include "payload/payload_record.h"
#include "payload/payload_writer.h"
#include "payload/working_directory.h"

namespace fs = std::filesystem;

namespace {

// SOURCE_DATE_EPOCH must fit a FILETIME, which counts 100 ns from 1601 (11644473600 s
// before 1970).
constexpr uint64_t kEpochDifferenceSeconds = 11644473600u;
constexpr uint64_t kFileTimeUnitsPerSecond = 10000000u;

// Both names start out equal. Only EncodeName changes recordName, and only when a code page is
// chosen; name stays as it is for finding the file, comparing entries and wording messages.
struct ListEntry {
    int line;
    std::string name;       // as the list gives it, UTF-8: the file's name here
    std::string recordName; // as the record stores it: the bytes the stub hands to Windows
};

// A finished record waiting in memory until the records of all the other entries have been built
// too.
struct PackedFile {
    int id;
    std::vector<uint8_t> record;
    fs::path source;
};

// Gives a view into the caller's text, valid only as long as that text is. Carriage returns count
// as blanks, so a list with CRLF line ends reads the same as one with LF; text of blanks alone
// gives an empty view.
std::string_view Trim(std::string_view text) {
    const std::string_view blanks = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A name as the messages show it: quoted, with control bytes spelled out.
std::string Quoted(std::string_view name) {
    std::string out = "\"";
    for (const char c : name) {
        // Where char is signed, bytes from 0x80 up are negative; without the cast they would pass
        // for control bytes, and UTF-8 names would be spelled out instead of shown.
        if (static_cast<unsigned char>(c) < 0x20) {
            // Holds a backslash, an x, two hex digits and the terminator: a tab becomes \x09.
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", static_cast<unsigned char>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string Where(const PackOptions& options, const ListEntry& entry) {
    return options.listPath.u8string() + ":" + std::to_string(entry.line) + ": ";
}

// Adds the path to the reason WriteWholeFile gives, so callers can hand the message on unchanged.
bool WriteOutputFile(const fs::path& path, const void* bytes, size_t size, std::string& error) {
    std::string reason;
    if (WriteWholeFile(path, bytes, size, reason)) {
        return true;
    }
    error = "cannot write \"" + path.u8string() + "\": " + reason;
    return false;
}

bool ReadListEntries(const PackOptions& options, std::vector<ListEntry>& entries,
                     std::string& error) {
    std::vector<uint8_t> bytes;
    std::string reason;
    if (!ReadWholeFile(options.listPath, bytes, reason)) {
        error = "cannot read payload list \"" + options.listPath.u8string() + "\": " + reason;
        return false;
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    int line = 0;
    // On the last line find gives npos, which min turns into the text's size; start then moves one
    // past the size and ends the loop. For "a\nb", size 3, the lines end at 1 and 3, and start
    // goes 0, 2, 4.
    for (size_t start = 0; start <= text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        ++line;
        const std::string_view name = Trim(text.substr(start, end - start));
        // Blank and comment lines are skipped but have been counted, so messages give the line an
        // editor shows. The test comes after trimming: an indented # still starts a comment, while
        // a # further along belongs to the name.
        if (!name.empty() && name[0] != '#') {
            entries.push_back({line, std::string(name), std::string(name)});
        }
        start = end + 1;
    }
    return true;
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
    // Covers each fault without a case of its own, NameFault::None included, so the text makes
    // sense only once a fault has been found.
    default:
        return "it must not hold '\\', '/', ':', '<', '>', '\"', '|', '?', '*' or control "
               "characters, nor be \".\" or \"..\"";
    }
}

// The record's name: the list's name, or its bytes in the chosen code page.
bool EncodeName(const PackOptions& options, ListEntry& entry, std::string& error) {
    // recordName already holds the list's text from ReadListEntries, and FindBuildNameFault judges
    // later whether its bytes will do.
    if (!options.nameCodePage) {
        return true;
    }
    if (!Utf8ToCodePage(*options.nameCodePage, entry.name, entry.recordName)) {
        error = Where(options, entry) + Quoted(entry.name) + " is not UTF-8 text that code page " +
                std::to_string(*options.nameCodePage) + " can hold";
        return false;
    }
    return true;
}

// Encoding comes first because the length limit and the name rules apply to the bytes the record
// will store, not to the list's UTF-8: a letter that takes two bytes there may take one in the
// code page. On success the entry's address stays in `seen`, so the entry must neither move nor go
// away while the map is in use.
bool CheckName(const PackOptions& options, ListEntry& entry,
               std::map<std::string, const ListEntry*>& seen, std::string& error) {
    if (!EncodeName(options, entry, error)) {
        return false;
    }
    const std::string& name = entry.recordName;
    const std::string inCodePage =
        options.nameCodePage ? " in code page " + std::to_string(*options.nameCodePage) : "";
    // Counted in stored bytes, not characters; the message names the code page because the count
    // may differ from the length of the text in the list.
    if (name.size() > kMaxRecordNameLength) {
        error = Where(options, entry) + Quoted(entry.name) + " is " + std::to_string(name.size()) +
                " bytes long" + inCodePage + "; a payload file name holds at most " +
                std::to_string(kMaxRecordNameLength) + " bytes";
        return false;
    }
    const NameFault fault =
        FindBuildNameFault(name.data(), name.size(),
                           options.nameCodePage ? NameBytes::ForOneCodePage : NameBytes::Ascii);
    if (fault != NameFault::None) {
        const std::string asBytes = inCodePage.empty() ? "" : " (as its bytes" + inCodePage + ")";
        error = Where(options, entry) + Quoted(entry.name) + " is not a plain file name" + asBytes +
                ": " + DescribeNameFault(fault);
        return false;
    }
    // Names that differ only by trailing dots or spaces name one file on Windows; such a name
    // was refused above, so comparing regardless of case is all that is left to do. The
    // list's text is compared: a trail byte of a double-byte character is no letter.
    const auto [earlier, added] = seen.emplace(LowerAscii(entry.name), &entry);
    if (!added) {
        error = Where(options, entry) + Quoted(entry.name) + " has the same name as " +
                Quoted(earlier->second->name) + " on line " +
                std::to_string(earlier->second->line) + " (names must differ regardless of case)";
        return false;
    }
    return true;
}

std::string SearchDirList(const PackOptions& options) {
    std::string list;
    for (const auto& dir : options.searchDirs) {
        list += (list.empty() ? "" : ", ") + Quoted(dir.u8string());
    }
    return list;
}

// The name as a path: its bytes natively; on Windows its UTF-8, so bytes that are not UTF-8
// name no file there.
bool NameAsPath(const std::string& name, fs::path& path) {
    try {
        path = fs::u8path(name);
        return true;
    } catch (const fs::filesystem_error&) {
        return false;
    }
}

// Tries the search directories in order and stops at the first one where the name exists, whatever
// it is there. The list's name is used, not the record's, since files here are not named in the
// payload's code page.
bool FindFile(const PackOptions& options, const ListEntry& entry, fs::path& found,
              std::string& error) {
    fs::path name;
    if (!NameAsPath(entry.name, name)) {
        error =
            Where(options, entry) + Quoted(entry.name) + " is not UTF-8, so no file here bears it";
        return false;
    }
    for (const auto& dir : options.searchDirs) {
        const fs::path candidate = dir / name;
        // The overloads taking an error code do not throw on a failed query; exists then gives
        // false, so a directory that cannot be searched is passed over like one without the file.
        std::error_code ignored;
        if (!fs::exists(candidate, ignored)) {
            continue;
        }
        // A folder or other special file of this name is an error, not a miss: a regular file in a
        // later search directory is not taken in its place.
        if (!fs::is_regular_file(candidate, ignored)) {
            error = Where(options, entry) + Quoted(candidate.u8string()) + " is not a regular file";
            return false;
        }
        found = candidate;
        return true;
    }
    error = Where(options, entry) + Quoted(entry.name) +
            " was not found in the search directories " + SearchDirList(options);
    return false;
}

bool FileTimeOf(const PackOptions& options, const ListEntry& entry, const fs::path& path,
                uint64_t& fileTime, std::string& error) {
    if (options.sourceDateEpoch) {
        // The file's own time is not even read here. ParseSourceDateEpoch accepts at most
        // 1833029933770, so a value that came through it fits the signed type.
        fileTime = FileTimeFromUnixTime(static_cast<int64_t>(*options.sourceDateEpoch), 0);
        return true;
    }
    std::string reason;
    if (!LastWriteFileTime(path, fileTime, reason)) {
        error = Where(options, entry) + "cannot read the time of " + Quoted(path.u8string()) +
                ": " + reason;
        return false;
    }
    return true;
}

// The file a checked entry names, its size and its record's time stamp.
bool ResolveEntry(const PackOptions& options, const ListEntry& entry, PayloadFile& file,
                  std::string& error) {
    if (!FindFile(options, entry, file.source, error)) {
        return false;
    }
    std::error_code sizeError;
    const uintmax_t size = fs::file_size(file.source, sizeError);
    if (sizeError) {
        error = Where(options, entry) + "cannot read " + Quoted(file.source.u8string()) + ": " +
                sizeError.message();
        return false;
    }
    // Only the size has been asked for so far, so a file too large for a record is refused without
    // being loaded.
    if (size > kMaxRecordDataSize) {
        error = Where(options, entry) + Quoted(file.source.u8string()) + " has " +
                std::to_string(size) + " bytes; a payload record holds at most " +
                std::to_string(kMaxRecordDataSize);
        return false;
    }
    // The ID is left to the caller, which has already set it. From here on the file goes by its
    // record name, hence CheckName must have run on the entry before.
    file.line = entry.line;
    file.name = entry.recordName;
    file.size = size;
    return FileTimeOf(options, entry, file.source, file.fileTime, error);
}

// The record of a resolved file, read whole.
bool PackFile(const PackOptions& options, const PayloadFile& file, std::vector<uint8_t>& record,
              std::string& error) {
    std::vector<uint8_t> data;
    std::string reason;
    if (!ReadWholeFile(file.source, data, reason)) {
        // Where uses only the line number, so an entry rebuilt from what PayloadFile kept is
        // enough to word the message.
        error = Where(options, ListEntry{file.line, file.name, file.name}) + "cannot read " +
                Quoted(file.source.u8string()) + ": " + reason;
        return false;
    }
    // Name and size were checked when the list was resolved, so the writer accepts them.
    return WritePayloadRecord(file.name, file.fileTime, data.data(), data.size(), record);
}

// Used both for writing the records and for naming them in the script, so the two cannot drift
// apart: ID 1000 is 1000.rec in each.
std::string RecordFileName(int id) {
    return std::to_string(id) + ".rec";
}

// Gives one line for each record, such as 1000 RCDATA "C:/out/1000.rec", under the neutral
// language. The directory must be absolute and free of double quotes, which PackPayload sees to
// before it calls WriteOutput.
std::string ResourceScript(const fs::path& outDir, const std::vector<PackedFile>& files) {
    std::string script = "LANGUAGE 0, 0\n";
    for (const auto& file : files) {
        const fs::path recordPath = outDir / RecordFileName(file.id);
        // The generic form has forward slashes; a backslash inside a quoted string of a resource
        // script would start an escape sequence.
        script += std::to_string(file.id) + " RCDATA \"" + recordPath.generic_u8string() + "\"\n";
    }
    return script;
}

// Writes the script last, so by the time it is written the records it names are all in place.
// Records with higher IDs left by an earlier, longer list are not deleted; the new script just
// does not name them.
bool WriteOutput(const fs::path& outDir, const std::vector<PackedFile>& files, std::string& error) {
    std::error_code created;
    // A directory that is already there is no error and leaves the code clear.
    fs::create_directories(outDir, created);
    if (created) {
        error = "cannot create \"" + outDir.u8string() + "\": " + created.message();
        return false;
    }
    for (const auto& file : files) {
        if (!WriteOutputFile(outDir / RecordFileName(file.id), file.record.data(),
                             file.record.size(), error)) {
            return false;
        }
    }
    const std::string script = ResourceScript(outDir, files);
    return WriteOutputFile(outDir / "payload.rc", script.data(), script.size(), error);
}

} // namespace

bool ResolvePayloadList(const PackOptions& options, std::vector<PayloadFile>& files,
                        std::string& error) {
    std::vector<ListEntry> entries;
    if (!ReadListEntries(options, entries, error)) {
        return false;
    }
    // Points into `entries`, which is complete by now. Adding to that vector inside the loop could
    // move its elements and leave these pointers dangling.
    std::map<std::string, const ListEntry*> seen;
    // Filled as the loop goes, so after a refusal it holds the entries before the bad one; use it
    // only when the result is true.
    files.clear();
    for (auto& entry : entries) {
        PayloadFile file;
        // The position in the list sets the ID: the first entry gets 1000, the 64536th gets 65535,
        // and one more would get 65536 and is refused.
        file.id = kFirstPayloadId + static_cast<int>(files.size());
        if (file.id > kLastPayloadId) {
            error = Where(options, entry) + "the list has more entries than RT_RCDATA IDs " +
                    std::to_string(kFirstPayloadId) + " to " + std::to_string(kLastPayloadId) +
                    " can hold";
            return false;
        }
        // The order matters: CheckName fills in the recordName that ResolveEntry copies, and a bad
        // name is refused before the disk is searched for it.
        if (!CheckName(options, entry, seen, error) || !ResolveEntry(options, entry, file, error)) {
            return false;
        }
        files.push_back(std::move(file));
    }
    return true;
}

std::string DependencyRule(const fs::path& target, const fs::path& listPath,
                           const std::vector<fs::path>& sources) {
    const auto escape = [](const fs::path& path) {
        std::string text;
        // Made absolute against the current directory, so the rule means the same files wherever
        // the build tool runs.
        for (const char c : fs::absolute(path).lexically_normal().generic_u8string()) {
            if (c == ' ' || c == '#' || c == '\\') {
                text += '\\';
            }
            text += c == '$' ? std::string("$$") : std::string(1, c);
        }
        return text;
    };
    std::string rule = escape(target) + ":";
    rule += " \\\n  " + escape(listPath);
    for (const auto& source : sources) {
        rule += " \\\n  " + escape(source);
    }
    return rule + "\n";
}

bool PackPayload(const PackOptions& options, std::string& error) {
    // The resource script names the records by absolute path inside double quotes.
    const fs::path outDir = fs::absolute(options.outDir).lexically_normal();
    // Refused before the list is read, as no entry could make such a directory usable.
    if (outDir.generic_u8string().find('"') != std::string::npos) {
        error = "output directory " + Quoted(outDir.u8string()) +
                " holds a double quote, which a resource script cannot name";
        return false;
    }
    std::vector<PayloadFile> resolved;
    if (!ResolvePayloadList(options, resolved, error)) {
        return false;
    }
    std::vector<PackedFile> files;
    std::vector<fs::path> sources;
    // Builds every record before the first write, so a file that cannot be read leaves no
    // half-written output. The price is that the whole payload is in memory at once.
    for (const auto& file : resolved) {
        PackedFile packed{file.id, {}, file.source};
        if (!PackFile(options, file, packed.record, error)) {
            return false;
        }
        files.push_back(std::move(packed));
        sources.push_back(file.source);
    }
    if (!WriteOutput(outDir, files, error)) {
        return false;
    }
    if (options.depfile.empty()) {
        return true;
    }
    // The target is the script, not the records: a change to the list or to a packed file makes
    // the build tool run the packer again, which rewrites them all.
    const std::string rule = DependencyRule(outDir / "payload.rc", options.listPath, sources);
    return WriteOutputFile(options.depfile, rule.data(), rule.size(), error);
}

bool ParseSourceDateEpoch(const std::string& text, uint64_t& seconds) {
    // The largest count that can still be moved to 1601 and multiplied into 100 ns units within 64
    // bits: 1844674407370 - 11644473600 = 1833029933770.
    const uint64_t limit = UINT64_MAX / kFileTimeUnitsPerSecond - kEpochDifferenceSeconds;
    if (text.empty()) {
        return false;
    }
    uint64_t value = 0;
    for (const char c : text) {
        // Tests before multiplying, so the value cannot pass the limit or wrap around. After
        // 183302993377 a 0 is accepted, giving the limit itself, while a 1 is refused, as (limit -
        // 1) / 10 is 183302993376. Signs and blanks fail the digit test.
        if (c < '0' || c > '9' || value > (limit - static_cast<uint64_t>(c - '0')) / 10) {
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    seconds = value;
    return true;
}

bool SourceDateEpochFromEnvironment(std::optional<uint64_t>& seconds, std::string& error) {
    const char* text = std::getenv("SOURCE_DATE_EPOCH");
    // Unset is a success that leaves `seconds` as the caller had it. Set but empty is refused,
    // because ParseSourceDateEpoch takes no empty text.
    if (text == nullptr) {
        return true;
    }
    uint64_t value = 0;
    if (!ParseSourceDateEpoch(text, value)) {
        error =
            std::string("SOURCE_DATE_EPOCH \"") + text + "\" is not a count of seconds since 1970";
        return false;
    }
    seconds = value;
    return true;
}
