/*
 * Reads a payload list and settles, for each entry, which file it means, how large that file is
 * and what time stamp its record carries. ResolvePayloadList takes the entries in list order
 * through one PayloadNameRule and then through the search directories, and stops at the first that
 * fails. The other functions here serve the build around it: they write a make rule naming the
 * list and the packed files, and read SOURCE_DATE_EPOCH, which replaces the files' own times when
 * set.
 */
#include "stubtool/packing/payload_list.h"

#include <cstdlib>
#include <string_view>

#include "stub/payload/payload_writer.h"
#include "stubtool/packing/payload_names.h"
#include "stubtool/platform/file_io.h"
#include "stubtool/platform/file_kind.h"
#include "stubtool/platform/input_file.h"

namespace stubtool {

namespace fs = std::filesystem;

namespace {

// SOURCE_DATE_EPOCH must fit a FILETIME, which counts 100 ns from 1601 (11644473600 s
// before 1970).
constexpr uint64_t kEpochDifferenceSeconds = 11644473600u;
constexpr uint64_t kFileTimeUnitsPerSecond = 10000000u;

pe::Status ReadListEntries(const PayloadListOptions& options, std::vector<ListEntry>& entries) {
    std::vector<uint8_t> bytes;
    const pe::Status read = ReadWholeFile(options.listPath, bytes);
    if (!read) {
        return pe::Status::Fail("cannot read payload list \"" + options.listPath.u8string() +
                                "\": " + read.sentence());
    }
    entries = SplitPayloadList(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return pe::Status::Ok();
}

// Joins the directories for a message, in the order they are searched, with ", " between two of
// them and nothing before the first.
std::string SearchDirList(const PayloadListOptions& options) {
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

// The directories are tried in the order given and the first hit wins, so a file in an earlier
// directory hides one of the same name in a later one.
pe::Status FindFile(const PayloadListOptions& options, const ListEntry& entry, fs::path& found) {
    fs::path name;
    if (!NameAsPath(entry.name, name)) {
        return pe::Status::Fail(Where(options, entry.line) + Quoted(entry.name) +
                                " is not UTF-8, so no file here bears it");
    }
    for (const auto& dir : options.searchDirs) {
        const fs::path candidate = dir / name;
        const TargetKind kind = KindAt(candidate);
        if (kind == TargetKind::Missing) {
            continue;
        }
        // Something of this name that is not a regular file ends the search with a refusal. Only a
        // missing name moves on to the next directory, so a file further down is not picked up
        // silently in its place.
        if (kind != TargetKind::Regular) {
            return pe::Status::Fail(Where(options, entry.line) + "cannot read " +
                                    Quoted(candidate.u8string()) + ": " +
                                    DescribeRefusedTarget(kind));
        }
        found = candidate;
        return pe::Status::Ok();
    }
    return pe::Status::Fail(Where(options, entry.line) + Quoted(entry.name) +
                            " was not found in the search directories " + SearchDirList(options));
}

pe::Status FileTimeOf(const PayloadListOptions& options, const ListEntry& entry,
                      const fs::path& path, uint64_t& fileTime) {
    // With a fixed time the records do not depend on when the sources were last written, and the
    // file's own time is not read at all. A count accepted by ParseSourceDateEpoch is far below
    // the int64_t maximum, so the cast keeps its value.
    if (options.sourceDateEpoch) {
        fileTime = FileTimeFromUnixTime(static_cast<int64_t>(*options.sourceDateEpoch), 0);
        return pe::Status::Ok();
    }
    const pe::Status read = LastWriteFileTime(path, fileTime);
    if (!read) {
        return pe::Status::Fail(Where(options, entry.line) + "cannot read the time of " +
                                Quoted(path.u8string()) + ": " + read.sentence());
    }
    return pe::Status::Ok();
}

// The file an admitted entry names, its size and its record's time stamp.
pe::Status ResolveEntry(const PayloadListOptions& options, const ListEntry& entry,
                        PayloadFile& file) {
    pe::Status found = FindFile(options, entry, file.source);
    if (!found) {
        return found;
    }
    std::error_code sizeError;
    const uintmax_t size = fs::file_size(file.source, sizeError);
    // Has to come before the size is used: on an error file_size returns the largest uintmax_t,
    // which would be reported as a file too big for a record.
    if (sizeError) {
        return pe::Status::Fail(Where(options, entry.line) + "cannot read " +
                                Quoted(file.source.u8string()) + ": " + sizeError.message());
    }
    // Refused by size alone, before the content is read into memory. A file of exactly the maximum
    // size is accepted.
    if (size > kMaxRecordDataSize) {
        return pe::Status::Fail(Where(options, entry.line) + Quoted(file.source.u8string()) +
                                " has " + std::to_string(size) +
                                " bytes; a payload record holds at most " +
                                std::to_string(kMaxRecordDataSize));
    }
    file.line = entry.line;
    file.name = entry.recordName;
    file.size = size;
    return FileTimeOf(options, entry, file.source, file.fileTime);
}

} // namespace

// When an entry is refused, `files` keeps the entries resolved before it, so its content counts
// only after Ok. If the list itself cannot be read, `files` is not touched.
pe::Status ResolvePayloadList(const PayloadListOptions& options, std::vector<PayloadFile>& files) {
    std::vector<ListEntry> entries;
    pe::Status resolved = ReadListEntries(options, entries);
    if (!resolved) {
        return resolved;
    }
    // Each entry is admitted and then found before the next one is looked at, so the first
    // faulty line is the one reported.
    PayloadNameRule rule(options);
    files.clear();
    for (auto& entry : entries) {
        PayloadFile file;
        resolved = rule.Admit(entry, file.id);
        if (!resolved) {
            return resolved;
        }
        resolved = ResolveEntry(options, entry, file);
        if (!resolved) {
            return resolved;
        }
        files.push_back(std::move(file));
    }
    return pe::Status::Ok();
}

std::string DependencyRule(const fs::path& target, const fs::path& listPath,
                           const std::vector<fs::path>& sources) {
    const auto escape = [](const fs::path& path) {
        std::string text;
        for (const char c : fs::absolute(path).lexically_normal().generic_u8string()) {
            if (c == ' ' || c == '#' || c == '\\') {
                text += '\\';
            }
            text += c == '$' ? std::string("$$") : std::string(1, c);
        }
        return text;
    };
    // Puts each prerequisite on its own line, the line before it ending in a backslash to carry
    // the rule on. The list comes first, so a change to the list alone also makes the target out
    // of date.
    std::string rule = escape(target) + ":";
    rule += " \\\n  " + escape(listPath);
    for (const auto& source : sources) {
        rule += " \\\n  " + escape(source);
    }
    return rule + "\n";
}

pe::Status WriteDependencyFile(const fs::path& depfile, const fs::path& target,
                               const PayloadListOptions& options,
                               const std::vector<fs::path>& sources) {
    const std::string rule = DependencyRule(target, options.listPath, sources);
    const pe::Status written = WriteWholeFile(depfile, rule.data(), rule.size());
    if (!written) {
        return pe::Status::Fail("cannot write \"" + depfile.u8string() +
                                "\": " + written.sentence());
    }
    return pe::Status::Ok();
}

// Takes decimal digits only: a sign, a blank or an empty text is refused, leading zeros are not.
// `seconds` is set only on success.
bool ParseSourceDateEpoch(const std::string& text, uint64_t& seconds) {
    // The largest count that still fits 64 bits once moved to 1601 and turned into 100 ns units:
    // 1844674407370 - 11644473600 = 1833029933770.
    const uint64_t limit = UINT64_MAX / kFileTimeUnitsPerSecond - kEpochDifferenceSeconds;
    if (text.empty()) {
        return false;
    }
    uint64_t value = 0;
    for (const char c : text) {
        // Tests value * 10 + digit against the limit before computing it, so nothing overflows.
        // After 183302993377 a '0' gives exactly the limit and passes; for a '1' the bound is
        // (limit - 1) / 10 = 183302993376, which the value exceeds, so it is refused.
        if (c < '0' || c > '9' || value > (limit - static_cast<uint64_t>(c - '0')) / 10) {
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    seconds = value;
    return true;
}

// An unset variable is Ok and leaves `seconds` as it was. One that is set but empty is an error,
// since ParseSourceDateEpoch refuses an empty text.
pe::Status SourceDateEpochFromEnvironment(std::optional<uint64_t>& seconds) {
    const char* text = std::getenv("SOURCE_DATE_EPOCH");
    if (text == nullptr) {
        return pe::Status::Ok();
    }
    uint64_t value = 0;
    if (!ParseSourceDateEpoch(text, value)) {
        return pe::Status::Fail(std::string("SOURCE_DATE_EPOCH \"") + text +
                                "\" is not a count of seconds since 1970");
    }
    seconds = value;
    return pe::Status::Ok();
}

} // namespace stubtool
