/*
 * Builds lists of byte spans and streams them into a sink. Splicing walks a list, cuts the spans
 * that overlap the wanted range and appends each cut through the joining step, so adjoining pieces
 * merge again. Streaming hands held bytes to the sink directly and copies source ranges chunk by
 * chunk, stopping at the first failed read or write. Reading into memory is the same streaming
 * with a memory sink.
 */
#include "pe/byte_span.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace pe {

namespace {

// Large enough that the system's copies dominate, small enough to leave memory flat.
constexpr size_t kCopyChunk = 1u << 20;

// Padding costs no memory however wide a file alignment asks it to be.
class ZeroSource final : public ByteSource {
  public:
    uint64_t Size() const override { return UINT64_MAX; }
    bool Read(uint64_t, uint8_t* out, size_t size) const override {
        std::fill(out, out + size, 0);
        return true;
    }
};

// A held span and a source range stay apart. Ranges 0+512 and 512+100 of one source touch; two
// runs of zeros do not, since both start at offset 0.
bool Touch(const ByteSpan& before, const ByteSpan& after) {
    if (before.held || after.held) {
        return before.held && after.held;
    }
    return before.source == after.source && before.offset + before.length == after.offset;
}

Status StreamFromSource(const ByteSpan& span, const ByteSource& source, ByteSink& sink,
                        std::vector<uint8_t>& buffer) {
    // The step is the size just read: a span of 2.5 MiB takes reads of 1, 1 and 0.5 MiB.
    for (uint64_t done = 0; done < span.length; done += buffer.size()) {
        buffer.resize(static_cast<size_t>(std::min<uint64_t>(kCopyChunk, span.length - done)));
        if (!source.Read(span.offset + done, buffer.data(), buffer.size())) {
            return Status::Fail(Fault::Unreadable, source.ReadError());
        }
        Status written = sink.Write(buffer.data(), buffer.size());
        if (!written) {
            return written;
        }
    }
    return Status::Ok();
}

} // namespace

ByteSpan ByteSpan::Of(uint64_t offset, uint64_t length, const ByteSource* source) {
    ByteSpan span;
    span.source = source;
    span.offset = offset;
    span.length = length;
    return span;
}

ByteSpan ByteSpan::Held(std::vector<uint8_t> bytes) {
    ByteSpan span;
    span.held = true;
    // Counted before the move below empties the parameter.
    span.length = bytes.size();
    span.bytes = std::move(bytes);
    return span;
}

ByteSpan ByteSpan::HeldText(std::string_view text) {
    return Held(std::vector<uint8_t>(text.begin(), text.end()));
}

ByteSpan ByteSpan::Zeros(uint64_t length) {
    // Static, because the spans keep a pointer to it after this call returns.
    static const ZeroSource zeros;
    return Of(0, length, &zeros);
}

ByteSpan ByteSpan::Cut(uint64_t within, uint64_t cutLength) const {
    if (!held) {
        // A null source is passed on, so the cut still refers to the list's own source.
        return Of(offset + within, cutLength, source);
    }
    const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(within);
    return Held(std::vector<uint8_t>(first, first + static_cast<std::ptrdiff_t>(cutLength)));
}

uint64_t SizeOf(const std::vector<ByteSpan>& spans) {
    uint64_t size = 0;
    for (const ByteSpan& span : spans) {
        size += span.length;
    }
    return size;
}

void AppendJoined(std::vector<ByteSpan>& spans, ByteSpan span) {
    if (span.length == 0) {
        return;
    }
    if (spans.empty() || !Touch(spans.back(), span)) {
        spans.push_back(std::move(span));
        return;
    }
    ByteSpan& last = spans.back();
    // Adds nothing for two source ranges, whose `bytes` are empty; only the length grows.
    last.bytes.insert(last.bytes.end(), span.bytes.begin(), span.bytes.end());
    last.length += span.length;
}

uint64_t AppendSplice(std::vector<ByteSpan>& spans, const std::vector<ByteSpan>& from,
                      uint64_t offset, uint64_t length) {
    uint64_t start = 0; // of the span at hand in `from`
    uint64_t taken = 0;
    for (size_t i = 0; i < from.size() && taken < length; ++i) {
        const ByteSpan& span = from[i];
        const uint64_t next = offset + taken; // the first byte still wanted
        // Skips spans that end before the range, and empty ones. `start` never passes `next`, so
        // the subtraction cannot wrap. With spans of 10 and 20 bytes, offset 5 and length 10 take
        // 5 bytes from each.
        if (start + span.length > next) {
            const uint64_t within = next - start;
            const uint64_t cut = std::min(span.length - within, length - taken);
            AppendJoined(spans, span.Cut(within, cut));
            taken += cut;
        }
        start += span.length;
    }
    return taken;
}

Status MemorySink::Write(const uint8_t* bytes, size_t size) {
    out_.insert(out_.end(), bytes, bytes + size);
    return Status::Ok();
}

Status MemorySink::Patch(uint64_t offset, const uint8_t* bytes, size_t size) {
    // Offsets count from the vector's start, including bytes it held before this sink; a patch
    // never extends it.
    if (!Holds(out_, offset, size)) {
        return Status::Fail("a patch lies outside the bytes written");
    }
    std::copy(bytes, bytes + size, out_.begin() + static_cast<std::ptrdiff_t>(offset));
    return Status::Ok();
}

Status StreamSpans(const std::vector<ByteSpan>& spans, const ByteSource& source, ByteSink& sink) {
    // Shared by all spans, so its allocation is reused.
    std::vector<uint8_t> buffer;
    for (const ByteSpan& span : spans) {
        Status written =
            span.held ? sink.Write(span.bytes.data(), span.bytes.size())
                      : StreamFromSource(span, span.source ? *span.source : source, sink, buffer);
        if (!written) {
            return written;
        }
    }
    return Status::Ok();
}

Status ReadSpans(const std::vector<ByteSpan>& spans, const ByteSource& source,
                 std::vector<uint8_t>& out) {
    // Collected apart from `out`, which a failed read therefore leaves unchanged.
    std::vector<uint8_t> result;
    result.reserve(static_cast<size_t>(SizeOf(spans)));
    MemorySink sink(result);
    Status read = StreamSpans(spans, source, sink);
    if (!read) {
        return read;
    }
    out = std::move(result);
    return Status::Ok();
}

} // namespace pe
