#include "serve/gzip_member.h"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace serve {

namespace {

constexpr size_t kChunk = 1u << 20;
constexpr size_t kLongestStoredBlock = 65535;
// ID1 ID2, deflate, no flags, no time, no extra flags, an unknown system.
constexpr uint8_t kGzipHeader[] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0xFF};
// A final block of fixed codes holding only its end: BFINAL 1, BTYPE 01, code 0000000.
constexpr uint8_t kEmptyFinalBlock[] = {0x03, 0x00};

struct DeflateStream {
    z_stream stream{};
    bool open = false;

    DeflateStream() {
        // Raw deflate: the gzip header and trailer are composed per request.
        open = deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9,
                            Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~DeflateStream() {
        if (open) {
            deflateEnd(&stream);
        }
    }
    DeflateStream(const DeflateStream&) = delete;
    DeflateStream& operator=(const DeflateStream&) = delete;
};

// Deflates `input` into the sink; `flush` Z_SYNC_FLUSH ends the segment on a byte boundary.
bool Deflate(DeflateStream& deflater, const uint8_t* input, size_t size, int flush,
             pe::ByteSink& sink, uint64_t& written) {
    std::vector<uint8_t> output(kChunk);
    deflater.stream.next_in = const_cast<Bytef*>(input);
    deflater.stream.avail_in = static_cast<uInt>(size);
    do {
        deflater.stream.next_out = output.data();
        deflater.stream.avail_out = static_cast<uInt>(output.size());
        if (deflate(&deflater.stream, flush) == Z_STREAM_ERROR) {
            return false;
        }
        const size_t produced = output.size() - deflater.stream.avail_out;
        // PackSegments tells only whether the copy was made.
        if (!sink.Write(output.data(), produced)) {
            return false;
        }
        written += produced;
    } while (deflater.stream.avail_out == 0);
    return true;
}

bool PackSegment(const pe::ByteSource& source, DeflateStream& deflater, pe::ByteSink& sink,
                 PackedSegment& segment) {
    // Each segment starts afresh, so that it refers to no byte in front of it.
    if (deflateReset(&deflater.stream) != Z_OK) {
        return false;
    }
    uLong crc = crc32(0, Z_NULL, 0);
    std::vector<uint8_t> chunk;
    for (uint64_t done = 0; done < segment.rawLength; done += chunk.size()) {
        chunk.resize(static_cast<size_t>(std::min<uint64_t>(kChunk, segment.rawLength - done)));
        if (!source.Read(segment.rawOffset + done, chunk.data(), chunk.size())) {
            return false;
        }
        crc = crc32(crc, chunk.data(), static_cast<uInt>(chunk.size()));
        if (!Deflate(deflater, chunk.data(), chunk.size(), Z_NO_FLUSH, sink,
                     segment.packedLength)) {
            return false;
        }
    }
    segment.crc = static_cast<uint32_t>(crc);
    return Deflate(deflater, nullptr, 0, Z_SYNC_FLUSH, sink, segment.packedLength);
}

void AppendBytes(std::vector<pe::ByteSpan>& member, const uint8_t* bytes, size_t size) {
    pe::AppendJoined(member, pe::ByteSpan::Held(std::vector<uint8_t>(bytes, bytes + size)));
}

// Bytes as stored blocks (BFINAL 0, BTYPE 00, LEN, NLEN); the stream is on a byte boundary
// in front of each, so the block's header is one byte.
void AppendStored(std::vector<pe::ByteSpan>& member, const std::vector<uint8_t>& bytes) {
    for (size_t done = 0; done < bytes.size(); done += kLongestStoredBlock) {
        const size_t length = std::min(kLongestStoredBlock, bytes.size() - done);
        const uint8_t header[] = {0, static_cast<uint8_t>(length),
                                  static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(~length),
                                  static_cast<uint8_t>(~length >> 8)};
        AppendBytes(member, header, sizeof header);
        AppendBytes(member, bytes.data() + done, length);
    }
}

// The packed segments that make up the stub's bytes from `offset`, `length` long.
bool AppendSegments(std::vector<pe::ByteSpan>& member, const PackedIndex& index, uint64_t offset,
                    uint64_t length, uLong& crc) {
    auto segment =
        std::lower_bound(index.segments.begin(), index.segments.end(), offset,
                         [](const PackedSegment& s, uint64_t at) { return s.rawOffset < at; });
    const uint64_t end = offset + length;
    while (offset < end) {
        if (segment == index.segments.end() || segment->rawOffset != offset ||
            segment->rawLength > end - offset) {
            return false;
        }
        pe::AppendJoined(member, pe::ByteSpan::Of(segment->packedOffset, segment->packedLength));
        crc = crc32_combine(crc, segment->crc, static_cast<z_off_t>(segment->rawLength));
        offset += segment->rawLength;
        ++segment;
    }
    return true;
}

void AppendLe32(std::vector<pe::ByteSpan>& member, uint32_t value) {
    const uint8_t bytes[] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                             static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    AppendBytes(member, bytes, sizeof bytes);
}

} // namespace

bool PackSegments(const pe::ByteSource& source, const std::vector<uint64_t>& boundaries,
                  pe::ByteSink& sink, PackedIndex& index) {
    index = PackedIndex{};
    DeflateStream deflater;
    if (!deflater.open) {
        return false;
    }
    uint64_t packed = 0;
    for (size_t i = 0; i + 1 < boundaries.size(); ++i) {
        PackedSegment segment;
        segment.rawOffset = boundaries[i];
        segment.rawLength = boundaries[i + 1] - boundaries[i];
        segment.packedOffset = packed;
        if (!PackSegment(source, deflater, sink, segment)) {
            return false;
        }
        packed += segment.packedLength;
        index.segments.push_back(segment);
    }
    return true;
}

bool PlanGzipMember(const std::vector<pe::ByteSpan>& content, const PackedIndex& index,
                    std::vector<pe::ByteSpan>& member) {
    member.clear();
    AppendBytes(member, kGzipHeader, sizeof kGzipHeader);
    uLong crc = crc32(0, Z_NULL, 0);
    for (const pe::ByteSpan& span : content) {
        if (!span.held) {
            if (!AppendSegments(member, index, span.offset, span.length, crc)) {
                return false;
            }
        } else if (!span.bytes.empty()) { // crc32 of a null buffer starts the CRC afresh
            AppendStored(member, span.bytes);
            crc = crc32(crc, span.bytes.data(), static_cast<uInt>(span.bytes.size()));
        }
    }
    AppendBytes(member, kEmptyFinalBlock, sizeof kEmptyFinalBlock);
    AppendLe32(member, static_cast<uint32_t>(crc));
    // ISIZE: the length modulo 2^32
    AppendLe32(member, static_cast<uint32_t>(pe::SizeOf(content)));
    return true;
}

bool GzipCopy::PlanMember(const std::vector<pe::ByteSpan>& content,
                          std::vector<pe::ByteSpan>& member) const {
    return PlanGzipMember(content, index_, member);
}

} // namespace serve
