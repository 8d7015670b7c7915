#pragma once
// gzip without compressing per request. A stub is compressed once, when it is loaded, in
// segments between the offsets where a tag plan switches between the file and bytes of its
// own; each segment is deflate blocks that end on a byte boundary with no reference to the
// bytes in front of it. Any plan over the stub then makes one gzip member: the segments it
// keeps as they were compressed, its own few bytes as stored blocks, an empty final block,
// and the CRC-32 combined from the parts' with the whole length.
#include <cstdint>
#include <vector>

#include "pe/pe_tag_plan.h"

namespace serve {

// Where compressed bytes go: the packed copy of a stub.
class ByteSink {
  public:
    virtual ~ByteSink() = default;
    virtual bool Write(const uint8_t* bytes, size_t size) = 0;
};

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
// source's size) into `sink`. False when the source cannot be read or the sink written.
bool PackSegments(const pe::ByteSource& source, const std::vector<uint64_t>& boundaries,
                  ByteSink& sink, PackedIndex& index);

// The gzip member of `plan` as a plan over the packed copy. False when one of the plan's
// ranges of the stub does not start and end on the index's boundaries.
bool PlanGzipMember(const pe::EditPlan& plan, const PackedIndex& index, pe::EditPlan& member);

} // namespace serve
