#pragma once
// The packer: turns the files of a payload list into PayloadRecord files and a resource
// script fragment that gives them RT_RCDATA IDs from 1000 upward in list order.
#include <filesystem>

#include "pe/outcome.h"
#include "stubtool/packing/payload_list.h"

namespace stubtool {

struct PackOptions {
    PayloadListOptions list;
    std::filesystem::path outDir;
    // When set, a make-style dependency file naming the list and every packed file.
    std::filesystem::path depfile;
};

// Writes OUTDIR/<ID>.rec for each entry and OUTDIR/payload.rc. A refusal says why
// ("LIST:LINE: ..." for a fault of one entry); nothing is written unless every entry is
// sound.
pe::Status PackPayload(const PackOptions& options);

} // namespace stubtool
