#pragma once
// stubtool build: a stub made from a prebuilt template and a payload, without a compiler.
// The template's headers, code and resources stay as they were tested; the payload records
// join its resources in a new resource section at a page multiple in the file, and the
// relocations move behind it. Records stream from their files to the output, so memory does
// not grow with the payload.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "stubtool/packing/pack.h"

// One payload record to attach: its RT_RCDATA ID, the bytes in memory that start it (the
// record's header and name, or a whole record) and the file whose bytes follow them.
struct PayloadPiece {
    uint16_t id = 0;
    std::vector<uint8_t> head;
    std::filesystem::path source; // empty: the head is the whole record
    uint64_t sourceSize = 0;
};

// Writes `output` (through a new file beside it that is renamed over it at the end): the
// template with `pieces` attached, laid out anew and checked against the loader's rules.
// False, with a sentence in `error`, for a template that is signed, holds payload records
// already, has no resource section, has anything but the relocations behind its resource
// section, or carries bytes outside its sections; for a directory or the entry point in the
// relocations' section, which moves; for a source that cannot be read or changed its size;
// for a result too large for an image or one that would break the loader's rules.
// The result gets the permission bits of `modeSource` when it is given.
bool BuildStubFromPieces(const std::vector<uint8_t>& templateImage,
                         const std::vector<PayloadPiece>& pieces,
                         const std::filesystem::path& output, std::string& error,
                         const std::filesystem::path& modeSource = std::filesystem::path());

// One piece per file of a resolved payload list: its record's head and the file behind it.
std::vector<PayloadPiece> PiecesOf(const std::vector<PayloadFile>& files);

struct BuildOptions {
    std::filesystem::path templatePath;
    PayloadListOptions list;
    std::filesystem::path output;
    // When set, a make-style rule: the output depends on the template, the list and every
    // packed file.
    std::filesystem::path depfile;
};

// Reads the list by the packer's rules and makes the stub: one record per entry, RT_RCDATA
// IDs from 1000 in list order, neutral language. Nothing is written when the list or the
// template is refused.
bool BuildStub(const BuildOptions& options, std::string& error);
