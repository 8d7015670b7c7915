#pragma once
// The packer: turns the files of a payload list into PayloadRecord files and a resource
// script fragment that gives them RT_RCDATA IDs from 1000 upward in list order.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct PackOptions {
    std::filesystem::path listPath;
    // Looked up in this order for each name; the first directory holding it wins.
    std::vector<std::filesystem::path> searchDirs;
    std::filesystem::path outDir;
    // SOURCE_DATE_EPOCH: when set, every record's fileTime is this time instead of the
    // file's last-write time, so identical inputs give identical output.
    std::optional<uint64_t> sourceDateEpoch;
    // When set, a make-style dependency file naming the list and every packed file.
    std::filesystem::path depfile;
    // When set, the payload is made for the systems of this ANSI code page: the list's
    // UTF-8 names are stored in its bytes. Otherwise a name must be ASCII.
    std::optional<unsigned> nameCodePage;
};

constexpr int kFirstPayloadId = 1000;
constexpr int kLastPayloadId = 65535; // resource IDs are 16 bits

// One entry of a payload list, checked and found.
struct PayloadFile {
    int id = 0;                   // its RT_RCDATA ID
    int line = 0;                 // its line in the list
    std::string name;             // the record's name, in the bytes the stub hands to Windows
    std::filesystem::path source; // the file found for it
    uint64_t size = 0;            // the file's bytes
    uint64_t fileTime = 0;        // the record's time stamp
};

// Reads the list of `options` (listPath, searchDirs, sourceDateEpoch) by the packer's
// rules: every name checked, every file found and its size and time taken. On a refusal
// returns false with "LIST:LINE: ..." in `error`.
bool ResolvePayloadList(const PackOptions& options, std::vector<PayloadFile>& files,
                        std::string& error);

// A make-style rule: `target` depends on the list and every source, so a build tool
// remakes it when any of them changes.
std::string DependencyRule(const std::filesystem::path& target,
                           const std::filesystem::path& listPath,
                           const std::vector<std::filesystem::path>& sources);

// Writes OUTDIR/<ID>.rec for each entry and OUTDIR/payload.rc. On a refusal returns
// false with a message in `error` ("LIST:LINE: ..." for a fault of one entry); nothing
// is written unless every entry is sound.
bool PackPayload(const PackOptions& options, std::string& error);

// SOURCE_DATE_EPOCH from the environment, when it is set. False, with a sentence in
// `error`, when it is not a count of seconds.
bool SourceDateEpochFromEnvironment(std::optional<uint64_t>& seconds, std::string& error);

// SOURCE_DATE_EPOCH as the reproducible-builds convention has it: decimal seconds since
// 1970. Returns false for anything else, or a time a FILETIME cannot hold.
bool ParseSourceDateEpoch(const std::string& text, uint64_t& seconds);
