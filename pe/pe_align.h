#pragma once
// Moves the resource section of a PE32 or PE32+ image to a file offset that is a multiple
// of the page size. A loader that maps image sections straight from the file only when
// their file offsets are page-aligned (wine does so) then maps the payload, which fills the
// resource section, instead of copying it into private memory.
//
// Only file offsets change: the zeros that move the section are added to the raw data of the
// sections in front of it (the nearest first) and, if they cannot take them all, to the
// headers, each within the memory it already occupies. So every byte of the file stays in the
// headers or in a section's raw data, which keeps the two ways of hashing an image for its
// signature (the whole file in order, or the headers and then each section) equal; the
// virtual addresses, SizeOfImage and the memory image are unchanged.
#include <cstdint>
#include <string>
#include <vector>

#include "pe/pe_image.h"

namespace pe {

constexpr uint32_t kPageSize = 4096;

enum class AlignRefusal {
    None,
    NotPeImage,        // no MZ or PE signature, an unknown optional header, or headers or a
                       // section table outside the file
    LocatedByOffset,   // a certificate table, debug data or COFF symbols or relocations: data
                       // found by its file offset, which the move would leave behind
    NoResourceSection, // no resource directory, or no section with raw data that holds it
    NotPageAligned,    // sections not at page multiples in memory, or a file alignment that
                       // does not divide the page size
    BadLayout,         // raw data overlapping other raw data or the headers, past the end of
                       // the file, or bytes in no section
    NoRoom,            // the headers and the sections in front cannot take the padding within
                       // the memory they occupy
    BreaksLoaderRules, // the aligned image would break a rule of the loader's
};

// A sentence that tells a release engineer why the file was refused.
const char* DescribeAlignRefusal(AlignRefusal refusal);

// The edit on an open image: pads the sections in front of the resource section (and the
// headers) so that the layout puts it at a page multiple, then lays the image out. On a
// refusal `detail` names the rule or the part at fault.
AlignRefusal AlignResourceSection(EditableImage& image, std::string& detail);

// Opens the image of `source` (which must outlive it) and aligns it, ready to be written
// with WriteImage; a refusal's whole sentence in `reason`.
AlignRefusal AlignResourceSection(const ByteSource& source, EditableImage& image,
                                  std::string& reason);

// The same on a file held in memory: the image is replaced by the aligned one, written with
// the section table, SizeOfHeaders, SizeOfCode, SizeOfInitializedData and a checksum that was
// set brought up to date. A refused image stays as it is; `reason` is the whole sentence.
AlignRefusal AlignResourceSection(std::vector<uint8_t>& image, std::string& reason);
AlignRefusal AlignResourceSection(std::vector<uint8_t>& image);

} // namespace pe
