#pragma once
// The one way stubtool and the download server say what a file being made is made of: spans
// laid end to end, each some bytes of a source at an offset or bytes held in memory. A
// section's raw data, a tag plan, a gzip member over the packed copy, a response's body and
// what goes on the wire are all such lists; one splice cuts a list at a range and one writer
// streams a list into a sink, reading the sources through a bounded buffer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pe/outcome.h"
#include "pe/pe_bytes.h"

namespace pe {

// `length` bytes of a source from `offset`, or the bytes held here (`held`, and then `length`
// is their count). A span that names no source is of the one source its list is over (the
// signed file of a tag plan, the content of a response, the file a body is sent from); a
// list that draws on several sources (a section's raw data) names the others.
struct ByteSpan {
    bool held = false;
    const ByteSource* source = nullptr;
    uint64_t offset = 0;
    uint64_t length = 0;
    std::vector<uint8_t> bytes;

    static ByteSpan Of(uint64_t offset, uint64_t length, const ByteSource* source = nullptr);
    static ByteSpan Held(std::vector<uint8_t> bytes);
    static ByteSpan HeldText(std::string_view text);
    // `length` zeros, read from a source of zeros rather than held.
    static ByteSpan Zeros(uint64_t length);

    // `length` of its bytes from `within`, which must lie in it.
    ByteSpan Cut(uint64_t within, uint64_t length) const;
};

uint64_t SizeOf(const std::vector<ByteSpan>& spans);

// Appends `span`, joined with the last span where both are held bytes or both ranges of one
// source that touch; an empty span is left out.
void AppendJoined(std::vector<ByteSpan>& spans, ByteSpan span);

// Appends, joined, the spans that make bytes [offset, offset + length) of `from` laid end to
// end, the first and last cut at the range's edges. Returns how many bytes they make: fewer
// than `length` where the range passes the end of `from`.
uint64_t AppendSplice(std::vector<ByteSpan>& spans, const std::vector<ByteSpan>& from,
                      uint64_t offset, uint64_t length);

// Where bytes go: in order, then patches of bytes already written.
class ByteSink {
  public:
    virtual ~ByteSink() = default;
    virtual Status Write(const uint8_t* bytes, size_t size) = 0;
    virtual Status Patch(uint64_t offset, const uint8_t* bytes, size_t size) = 0;
};

// Bytes written into memory.
class MemorySink final : public ByteSink {
  public:
    explicit MemorySink(std::vector<uint8_t>& out) : out_(out) {}
    Status Write(const uint8_t* bytes, size_t size) override;
    Status Patch(uint64_t offset, const uint8_t* bytes, size_t size) override;

  private:
    std::vector<uint8_t>& out_;
};

// Writes the spans' bytes to `sink` in order, those of a source through a bounded buffer, so
// memory does not grow with the file; spans that name no source are read from `source`. A
// source that cannot give its bytes stops it: Unreadable, with the source's reason.
Status StreamSpans(const std::vector<ByteSpan>& spans, const ByteSource& source, ByteSink& sink);

// The spans' bytes in memory.
Status ReadSpans(const std::vector<ByteSpan>& spans, const ByteSource& source,
                 std::vector<uint8_t>& out);

} // namespace pe
