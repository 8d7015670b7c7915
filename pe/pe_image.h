#pragma once
// An image open for edits. It is read once into a model: the headers in memory, each
// section's raw data as runs of bytes that stay where they are (in the file read, or in a
// payload file) until the image is written. Edits change the model (align the resource
// section, attach a new one); one layout step then recomputes every file offset and size
// the edits touched, and checks the loader's rules; one writer streams the result, the
// checksum summed on the way. So the rules of a sound image live in one place, whatever
// the edit.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "pe/pe_bytes.h"
#include "pe/pe_headers.h"

namespace pe {

// A run of bytes: `length` bytes of `source` from `offset`, or `bytes` held here, or (with
// neither) `length` zeros.
struct Chunk {
    const ByteSource* source = nullptr;
    uint64_t offset = 0;
    uint64_t length = 0;
    std::vector<uint8_t> bytes;

    static Chunk Of(const ByteSource& source, uint64_t offset, uint64_t length);
    static Chunk Held(std::vector<uint8_t> bytes);
    static Chunk Zeros(uint64_t length);
};

// A section's raw data as runs, its size kept as they are appended: a section of many
// runs (a payload of thousands of records) is laid out in time linear in them.
class Content {
  public:
    const std::vector<Chunk>& Chunks() const { return chunks_; }
    uint64_t Size() const { return size_; }
    void Append(Chunk chunk);

  private:
    std::vector<Chunk> chunks_;
    uint64_t size_ = 0;
};

struct EditableImage {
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

enum class ImageRefusal {
    None,
    NotPeImage,      //
    Unreadable,      // the source could not give its bytes
    LocatedByOffset, // a certificate table, debug data, COFF symbols or line numbers
    BadLayout,       // headers short of the section table, raw data past the end or
                     // overlapping, or bytes in no part of the image
};

// Reads the headers and takes every section's raw data as runs of `source`, which must
// outlive the image. Refuses, with the rest of a sentence whose subject is the file in
// `error` ("has bytes outside its headers and sections"), a file that is not a PE32 or PE32+
// image, whose raw data lies outside it or overlaps, that holds data found by its file
// offset (a certificate table, debug data, COFF symbols or line numbers, which a new layout
// would leave behind), or that holds bytes in neither its headers nor a section.
ImageRefusal OpenImage(const ByteSource& source, EditableImage& image, std::string& error);

// Recomputes the layout after edits: raw data in table order from the end of the headers,
// each at the file alignment, raw sizes rounded up to it; SizeOfHeaders; movable sections
// behind the one before them in memory, with their directories; SizeOfImage; SizeOfCode and
// SizeOfInitializedData by what the raw sizes changed. Then checks the loader's rules.
// False, with a sentence in `error`, when the result would break them.
bool LayOut(EditableImage& image, std::string& error);

// Where the written image goes: bytes in file order, then patches of fields already written.
class ImageSink {
  public:
    virtual ~ImageSink() = default;
    virtual bool Write(const uint8_t* bytes, size_t size, std::string& error) = 0;
    virtual bool Patch(uint64_t offset, const uint8_t* bytes, size_t size, std::string& error) = 0;
};

// An image written into memory.
class MemorySink final : public ImageSink {
  public:
    explicit MemorySink(std::vector<uint8_t>& out) : out_(out) {}
    bool Write(const uint8_t* bytes, size_t size, std::string& error) override;
    bool Patch(uint64_t offset, const uint8_t* bytes, size_t size, std::string& error) override;

  private:
    std::vector<uint8_t>& out_;
};

// Writes the laid-out image: the headers, then each section's raw data. A source that
// cannot give its bytes stops the writing with the reason in `error`.
bool WriteImage(const EditableImage& image, ImageSink& sink, std::string& error);

} // namespace pe
