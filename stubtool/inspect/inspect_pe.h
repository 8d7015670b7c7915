#pragma once
// What the inspector reports of a PE32 or PE32+ file held in memory: the headers and every
// resource, read through the PE library, with what could not be read kept as problems.
#include <cstdint>
#include <string>
#include <vector>

#include "pe/outcome.h"
#include "pe/pe_certificates.h"
#include "pe/pe_resources.h"
#include "stub/tag/tag_parser.h"
#include "stubtool/tagging/reader_field.h"

namespace stubtool {

using pe::CertificateTable;
using pe::kMaxResourceEntries;
using pe::kRtGroupIcon;
using pe::kRtIcon;
using pe::kRtManifest;
using pe::kRtRcdata;
using pe::kRtString;
using pe::PeKind;
using pe::Resource;
using pe::ResourceKey;
using pe::ResourceProblem;

struct PeImage {
    PeKind kind = PeKind::Pe32;
    uint16_t machine = 0;
    uint16_t subsystem = 0;
    CertificateTable certificates;
    // In directory order: by type, then name, then language, as the file lists them.
    std::vector<Resource> resources;
    // What could not be read: a resource directory outside the file or reached twice, an
    // entry of the wrong kind, too many entries, data outside the file.
    std::vector<ResourceProblem> problems;
};

// The sentence the reports give for a problem.
std::string ProblemSentence(const ResourceProblem& problem);

// Its kind's stable name for the JSON report: "data_outside_file".
const char* ProblemKindName(ResourceProblem::Kind kind);

// NotPeImage, with the reason, when the bytes are not a PE32 or PE32+ image: no "MZ" or PE
// signature, an unknown optional header, or headers that do not lie within the file.
pe::Status ReadPeImage(ImageView file, PeImage& image);

// "RT_RCDATA" for a type number that Windows defines, else null.
const char* KnownTypeName(uint16_t id);

// "RT_RCDATA" for a known type number, "type 77" or 'type "NAME"' otherwise.
std::string DescribeType(const ResourceKey& type);

// The number, or the quoted name.
std::string DescribeKey(const ResourceKey& key);

// "RT_RCDATA 1000", "RT_STRING 459 language 1033": how messages name one resource.
std::string DescribeResource(const Resource& resource, bool withLanguage = false);

} // namespace stubtool
