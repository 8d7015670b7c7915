#include "serve/body_layout.h"

#include <utility>

namespace serve {

namespace {

// The file's bytes from `offset`, `length` long: from the resident spans as far as they
// reach, from the file behind them.
void AppendFromFile(std::vector<pe::ByteSpan>& wire, const std::vector<pe::ByteSpan>& resident,
                    uint64_t offset, uint64_t length) {
    const uint64_t spliced = pe::AppendSplice(wire, resident, offset, length);
    pe::AppendJoined(wire, pe::ByteSpan::Of(offset + spliced, length - spliced));
}

// `length` bytes of the content from `offset`.
void AppendContent(std::vector<pe::ByteSpan>& wire, const std::vector<pe::ByteSpan>& content,
                   const std::vector<pe::ByteSpan>& resident, uint64_t offset, uint64_t length) {
    std::vector<pe::ByteSpan> spliced;
    pe::AppendSplice(spliced, content, offset, length);
    for (pe::ByteSpan& span : spliced) {
        if (span.held) {
            pe::AppendJoined(wire, std::move(span));
        } else {
            AppendFromFile(wire, resident, span.offset, span.length);
        }
    }
}

} // namespace

std::vector<pe::ByteSpan> LayOutBody(const std::vector<pe::ByteSpan>& body,
                                     const std::vector<pe::ByteSpan>& content,
                                     const std::vector<pe::ByteSpan>& resident) {
    std::vector<pe::ByteSpan> wire;
    for (const pe::ByteSpan& span : body) {
        if (span.held) {
            pe::AppendJoined(wire, span);
        } else {
            AppendContent(wire, content, resident, span.offset, span.length);
        }
    }
    return wire;
}

} // namespace serve
