#pragma once
// The inspector's report as one JSON object, for pipelines that assert on it: the facts of
// the text report under stable field names (see the README). The output is ASCII: every
// other character is a \u escape. Text from the file that is not well-formed UTF-8 (a
// record's name, the tag, the manifest) has U+FFFD for each byte that is not, and beside it
// a field of the same name ending in "_hex" with its exact bytes.
#include <string>
#include <vector>

#include "tag/tag_parser.h"
#include "tools/stubtool/inspect_pe.h"

struct JsonReportInput {
    std::string path; // as the user gave it, UTF-8
    ImageView file;
    const PeImage* image = nullptr; // what ReadPeImage read from `file`
    CertificateField tagField = CertificateField::Pe32;
    // With --check: the violations, which add "check" and "violations".
    const std::vector<std::string>* violations = nullptr;
};

std::string ComposeJsonReport(const JsonReportInput& input);
