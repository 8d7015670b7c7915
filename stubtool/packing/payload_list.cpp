#include "stubtool/packing/payload_list.h"

#include <cstdlib>
#include <string_view>

#include "stub/payload/payload_writer.h"
#include "stubtool/packing/payload_names.h"
#include "stubtool/platform/file_io.h"
#include "stubtool/platform/file_kind.h"
#include "stubtool/platform/input_file.h"

namespace fs = std::filesystem;

namespace {

// SOURCE_DATE_EPOCH must fit a FILETIME, which counts 100 ns from 1601 (11644473600 s
// before 1970).
constexpr uint64_t kEpochDifferenceSeconds = 11644473600u;
constexpr uint64_t kFileTimeUnitsPerSecond = 10000000u;

bool ReadListEntries(const PayloadListOptions& options, std::vector<ListEntry>& entries,
                     std::string& error) {
    std::vector<uint8_t> bytes;
    std::string reason;
    if (!ReadWholeFile(options.listPath, bytes, reason)) {
        error = "cannot read payload list \"" + options.listPath.u8string() + "\": " + reason;
        return false;
    }
    entries = SplitPayloadList(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return true;
}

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

bool FindFile(const PayloadListOptions& options, const ListEntry& entry, fs::path& found,
              std::string& error) {
    fs::path name;
    if (!NameAsPath(entry.name, name)) {
        error = Where(options, entry.line) + Quoted(entry.name) +
                " is not UTF-8, so no file here bears it";
        return false;
    }
    for (const auto& dir : options.searchDirs) {
        const fs::path candidate = dir / name;
        const TargetKind kind = KindAt(candidate);
        if (kind == TargetKind::Missing) {
            continue;
        }
        if (kind != TargetKind::Regular) {
            error = Where(options, entry.line) + "cannot read " + Quoted(candidate.u8string()) +
                    ": " + DescribeRefusedTarget(kind);
            return false;
        }
        found = candidate;
        return true;
    }
    error = Where(options, entry.line) + Quoted(entry.name) +
            " was not found in the search directories " + SearchDirList(options);
    return false;
}

bool FileTimeOf(const PayloadListOptions& options, const ListEntry& entry, const fs::path& path,
                uint64_t& fileTime, std::string& error) {
    if (options.sourceDateEpoch) {
        fileTime = FileTimeFromUnixTime(static_cast<int64_t>(*options.sourceDateEpoch), 0);
        return true;
    }
    std::string reason;
    if (!LastWriteFileTime(path, fileTime, reason)) {
        error = Where(options, entry.line) + "cannot read the time of " + Quoted(path.u8string()) +
                ": " + reason;
        return false;
    }
    return true;
}

// The file an admitted entry names, its size and its record's time stamp.
bool ResolveEntry(const PayloadListOptions& options, const ListEntry& entry, PayloadFile& file,
                  std::string& error) {
    if (!FindFile(options, entry, file.source, error)) {
        return false;
    }
    std::error_code sizeError;
    const uintmax_t size = fs::file_size(file.source, sizeError);
    if (sizeError) {
        error = Where(options, entry.line) + "cannot read " + Quoted(file.source.u8string()) +
                ": " + sizeError.message();
        return false;
    }
    if (size > kMaxRecordDataSize) {
        error = Where(options, entry.line) + Quoted(file.source.u8string()) + " has " +
                std::to_string(size) + " bytes; a payload record holds at most " +
                std::to_string(kMaxRecordDataSize);
        return false;
    }
    file.line = entry.line;
    file.name = entry.recordName;
    file.size = size;
    return FileTimeOf(options, entry, file.source, file.fileTime, error);
}

} // namespace

bool ResolvePayloadList(const PayloadListOptions& options, std::vector<PayloadFile>& files,
                        std::string& error) {
    std::vector<ListEntry> entries;
    if (!ReadListEntries(options, entries, error)) {
        return false;
    }
    // Each entry is admitted and then found before the next one is looked at, so the first
    // faulty line is the one reported.
    PayloadNameRule rule(options);
    files.clear();
    for (auto& entry : entries) {
        PayloadFile file;
        if (!rule.Admit(entry, file.id, error) || !ResolveEntry(options, entry, file, error)) {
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

bool WriteDependencyFile(const fs::path& depfile, const fs::path& target,
                         const PayloadListOptions& options, const std::vector<fs::path>& sources,
                         std::string& error) {
    const std::string rule = DependencyRule(target, options.listPath, sources);
    std::string reason;
    if (WriteWholeFile(depfile, rule.data(), rule.size(), reason)) {
        return true;
    }
    error = "cannot write \"" + depfile.u8string() + "\": " + reason;
    return false;
}

bool ParseSourceDateEpoch(const std::string& text, uint64_t& seconds) {
    const uint64_t limit = UINT64_MAX / kFileTimeUnitsPerSecond - kEpochDifferenceSeconds;
    if (text.empty()) {
        return false;
    }
    uint64_t value = 0;
    for (const char c : text) {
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
