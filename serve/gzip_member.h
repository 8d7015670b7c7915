#pragma once
// gzip without compressing per request. A stub is compressed once, when it is loaded, in
// segments between the offsets where a tag plan switches between the file and bytes of its
// own; each segment is deflate blocks that end on a byte boundary with no reference to the
// bytes in front of it. Any plan over the stub then makes one gzip member: the segments it
// keeps as they were compressed, its own few bytes as stored blocks, an empty final block,
// and the CRC-32 combined from the parts' with the whole length.
#include <cstdint>
#include <utility>
#include <vector>

#include "pe/byte_span.h"
#include "pe/pe_bytes.h"
#include "serve/download.h"

namespace serve {

struct PackedSegment {
    uint64_t rawOffset = 0; // in the stub
    uint64_t rawLength = 0;
    uint32_t crc = 0;          // CRC-32 of the raw bytes
    uint64_t packedOffset = 0; // in the packed copy
    uint64_t packedLength = 0;
};

struct PackedIndex {
    std::vector<PackedSegment> segments; // in order, covering the stub
};

// Compresses the source between consecutive `boundaries` (ascending, from 0 to the
// source's size) into `sink`, the packed copy. False when the source cannot be read or the
// sink written.
bool PackSegments(const pe::ByteSource& source, const std::vector<uint64_t>& boundaries,
                  pe::ByteSink& sink, PackedIndex& index);

// The gzip member of `content`, spans of the stub, as spans of the packed copy. False when
// one of its ranges of the stub does not start and end on the index's boundaries.
bool PlanGzipMember(const std::vector<pe::ByteSpan>& content, const PackedIndex& index,
                    std::vector<pe::ByteSpan>& member);

// A copy PackSegments made, as the answers use it.
class GzipCopy final : public PackedCopy {
  public:
    // `resident`: the copy as spans, its small segments held in memory.
    GzipCopy(PackedIndex index, std::vector<pe::ByteSpan> resident)
        : index_(std::move(index)), resident_(std::move(resident)) {}

    bool PlanMember(const std::vector<pe::ByteSpan>& content,
                    std::vector<pe::ByteSpan>& member) const override;
    const std::vector<pe::ByteSpan>& Resident() const override { return resident_; }

  private:
    PackedIndex index_;
    std::vector<pe::ByteSpan> resident_;
};

} // namespace serve
