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
#include <vector>

#include "pe/outcome.h"
#include "pe/pe_image.h"

namespace pe {

constexpr uint32_t kPageSize = 4096;

// The edit on an open image: pads the sections in front of the resource section (and the
// headers) so that the layout puts it at a page multiple, then lays the image out. Refuses,
// with a sentence for a release engineer, an image without a resource section
// (NoResourceSection), whose sections are not at page multiples in memory or whose file
// alignment does not divide the page size (NotPageAligned), whose headers and sections in
// front cannot take the padding within the memory they occupy (NoRoom), or that the move
// would make break a rule of the loader's (BreaksLoaderRules).
Status AlignResourceSection(EditableImage& image);

// Opens the image of `source` (which must outlive it) and aligns it, ready to be written
// with WriteImage. Besides the refusals above, those of OpenImage, made whole sentences.
Status AlignResourceSection(const ByteSource& source, EditableImage& image);

// The same on a file held in memory: the image is replaced by the aligned one, written with
// the section table, SizeOfHeaders, SizeOfCode, SizeOfInitializedData and a checksum that was
// set brought up to date. A refused image stays as it is.
Status AlignResourceSection(std::vector<uint8_t>& image);

} // namespace pe
