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

// Writes OUTDIR/<ID>.rec for each entry and OUTDIR/payload.rc. On a refusal returns
// false with a message in `error` ("LIST:LINE: ..." for a fault of one entry); nothing
// is written unless every entry is sound.
bool PackPayload(const PackOptions& options, std::string& error);

// SOURCE_DATE_EPOCH as the reproducible-builds convention has it: decimal seconds since
// 1970. Returns false for anything else, or a time a FILETIME cannot hold.
bool ParseSourceDateEpoch(const std::string& text, uint64_t& seconds);
