#pragma once
// The rules an image must keep for the Windows loader to map it as its headers describe, and
// for the two ways of hashing it for a signature (the file in order, or the headers and then
// each section) to agree. stubtool checks every image it writes against them, so it refuses
// rather than writes a file that a loader or a signature would break on.
#include <cstdint>
#include <string>

#include "pe/pe_headers.h"

namespace pe {

// Windows documents that its loader takes at most 96 sections.
constexpr uint32_t kMaxLoaderSections = 96;

enum class LoaderRule {
    None,
    NoSections,              //
    TooManySections,         // `actual` sections
    BadAlignment,            // file alignment not a power of two from 512 to 64 KiB, or a
                             // section alignment below it or not a multiple of it
    HeadersTooSmall,         // SizeOfHeaders `actual` below the section table's end `expected`
    HeadersNotAligned,       // SizeOfHeaders `actual` off the file alignment
    SectionNotInPlace,       // `section` at RVA `actual` where the one before it ends at
                             // `expected` (sections in table order, each where the last ends)
    ImageSizeWrong,          // SizeOfImage `actual`, the sections end at `expected`
    RawDataNotInPlace,       // `section`'s raw data at `actual`, where the file's parts
                             // before it end at `expected`
    RawSizeNotAligned,       // `section`'s raw size `actual` off the file alignment, with
                             // raw data behind it
    BytesOutsideSections,    // the file holds `actual` bytes where its parts end at
                             // `expected` (a certificate table apart)
    DirectoryOutsideSection, // data directory `directory` (RVA `actual`) not within one
                             // section's memory or the headers
};

struct LoaderProblem {
    LoaderRule rule = LoaderRule::None;
    std::string section;
    uint32_t directory = 0;
    uint64_t expected = 0;
    uint64_t actual = 0;
};

// The first rule the image breaks, or LoaderRule::None. `fileSize` is the whole file's.
LoaderProblem CheckLoaderRules(const PeHeaders& headers, uint64_t fileSize);

// A sentence for a release engineer.
std::string DescribeLoaderProblem(const LoaderProblem& problem);

} // namespace pe
