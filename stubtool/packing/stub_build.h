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

#include "pe/byte_span.h"
#include "pe/outcome.h"
#include "stubtool/packing/pack.h"

namespace stubtool {

// One payload record to attach: its RT_RCDATA ID and its bytes. They start with bytes held
// in memory (the record's header and name, or a whole record); the spans that are not held
// are of `file`, whose size is where they end, and which is opened when the writer comes to
// them.
struct PayloadPiece {
    uint16_t id = 0;
    std::vector<pe::ByteSpan> record;
    std::filesystem::path file;
};

// Writes `output` (through a new file beside it that is renamed over it at the end): the
// template with `pieces` attached, laid out anew and checked against the loader's rules.
// Refuses, with a sentence, a template that build refuses (template_refusal.h); a source
// that cannot be read or changed its size; a result too large for an image or one that
// would break the loader's rules.
// The result gets the permission bits of `modeSource` when it is given.
pe::Status BuildStubFromPieces(const std::vector<uint8_t>& templateImage,
                               const std::vector<PayloadPiece>& pieces,
                               const std::filesystem::path& output,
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
pe::Status BuildStub(const BuildOptions& options);

} // namespace stubtool
