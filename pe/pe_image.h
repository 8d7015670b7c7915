#pragma once
// An image open for edits. It is read once into a model: the headers in memory, each
// section's raw data as spans of bytes that stay where they are (in the file read, or in a
// payload file) until the image is written. Edits change the model (align the resource
// section, attach a new one); one layout step then recomputes every file offset and size
// the edits touched, and checks the loader's rules; one writer streams the result, the
// checksum summed on the way. So the rules of a sound image live in one place, whatever
// the edit.
#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "pe/byte_span.h"
#include "pe/outcome.h"
#include "pe/pe_bytes.h"
#include "pe/pe_headers.h"

namespace pe {

// A section's raw data as spans, its size kept as they are appended: a section of many
// spans (a payload of thousands of records) is laid out in time linear in them.
class Content {
  public:
    const std::vector<ByteSpan>& Spans() const { return spans_; }
    uint64_t Size() const { return size_; }
    // An empty span is left out.
    void Append(ByteSpan span);

  private:
    std::vector<ByteSpan> spans_;
    uint64_t size_ = 0;
};

struct EditableImage {
    // The file read; the sections' spans that name no source are of it.
    const ByteSource* source = nullptr;
    // The headers up to SizeOfHeaders; `headers` gives each field's offset in them.
    std::vector<uint8_t> headerBytes;
    PeHeaders headers;
    // Each section's raw data, in table order, up to its raw size rounded to the file
    // alignment where the file holds those bytes.
    std::vector<Content> sections;
    // Sections the layout may move up in memory behind one that grew, with the data
    // directories that lie in them and move along. Any other directory in a moved section,
    // or the entry point, refuses the layout.
    std::set<size_t> movableSections;
    std::set<uint32_t> movableDirectories;
    // Whether the writer puts the checksum in its field; else the field is left as it is.
    bool setChecksum = false;
};

// Reads the headers and takes every section's raw data as spans of `source`, which must
// outlive the image. Refuses, with the rest of a sentence whose subject is the file ("has
// bytes outside its headers and sections"), a file that is not a PE32 or PE32+ image
// (NotPeImage) or cannot be read (Unreadable), that holds data found by its file offset (a
// certificate table, debug data, COFF symbols or line numbers, which a new layout would leave
// behind: LocatedByOffset), whose headers fall short of the section table, whose raw data lies
// outside it or overlaps, or that holds bytes in neither its headers nor a section (BadLayout).
Status OpenImage(const ByteSource& source, EditableImage& image);

// Recomputes the layout after edits: raw data in table order from the end of the headers,
// each at the file alignment, raw sizes rounded up to it; SizeOfHeaders; movable sections
// behind the one before them in memory, with their directories; SizeOfImage; SizeOfCode and
// SizeOfInitializedData by what the raw sizes changed. Then checks the loader's rules:
// BreaksLoaderRules, with a sentence, when the result would break them.
Status LayOut(EditableImage& image);

// Writes the laid-out image: the headers, then each section's raw data. A source that
// cannot give its bytes, or a sink that cannot take them, stops the writing.
Status WriteImage(const EditableImage& image, ByteSink& sink);

} // namespace pe
