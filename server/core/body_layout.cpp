/*
 * Turns a response body into a flat list of wire pieces in sending order. Each content range is
 * looked up in the plan's pieces, and the parts that come from the source file are split again
 * between resident copies and the file itself. Everything ends in AppendFileRange or AppendBytes,
 * which see only the last wire piece and extend it when they can. Pieces must therefore be
 * appended strictly in body order.
 */
#include "server/core/body_layout.h"

#include <algorithm>
#include <utility>

namespace serve {

namespace {

// Joins only when the new range starts exactly where the last one ends: 0 to 99 followed by offset
// 100 becomes one piece, while a gap or a step back starts another.
void AppendFileRange(std::vector<WirePiece>& wire, uint64_t offset, uint64_t length) {
    if (length == 0) {
        return;
    }
    if (!wire.empty() && wire.back().fromFile &&
        wire.back().fileOffset + wire.back().length == offset) {
        wire.back().length += length;
        return;
    }
    WirePiece piece;
    piece.fromFile = true;
    piece.fileOffset = offset;
    piece.length = length;
    wire.push_back(std::move(piece));
}

void AppendBytes(std::vector<WirePiece>& wire, const char* bytes, size_t length) {
    if (length == 0) {
        return;
    }
    // Neighbouring buffers are joined whatever they came from, so multipart framing, plan bytes
    // and resident copies can share one piece.
    if (!wire.empty() && !wire.back().fromFile) {
        wire.back().bytes.append(bytes, length);
        wire.back().length += length;
        return;
    }
    WirePiece piece;
    piece.bytes.assign(bytes, length);
    piece.length = length;
    wire.push_back(std::move(piece));
}

// The file's bytes from `offset`, `length` long: from the resident copies where they hold
// them, from the file elsewhere.
void AppendFromFile(std::vector<WirePiece>& wire, const std::vector<ResidentRange>& resident,
                    uint64_t offset, uint64_t length) {
    // Each round takes one run from a single place. With resident ranges at 0 (512 bytes) and 9000
    // (100 bytes), 9000 bytes from offset 500 become 12 from memory, 8488 from the file, 100 from
    // memory and 400 from the file.
    while (length != 0) {
        uint64_t plain = length; // how far the file goes before a resident range starts
        bool taken = false;
        for (const ResidentRange& range : resident) {
            const uint64_t end = range.offset + range.bytes.size();
            if (offset >= range.offset && offset < end) {
                const uint64_t part = std::min(length, end - offset);
                AppendBytes(wire, range.bytes.data() + (offset - range.offset),
                            static_cast<size_t>(part));
                offset += part;
                length -= part;
                taken = true;
                break;
            }
            // The ranges may come in any order, so the nearest one ahead is found by taking the
            // minimum over all of them.
            if (range.offset > offset) {
                plain = std::min(plain, range.offset - offset);
            }
        }
        if (!taken) {
            AppendFileRange(wire, offset, plain);
            offset += plain;
            length -= plain;
        }
    }
}

// Where each of the plan's pieces starts in the content it makes.
std::vector<uint64_t> PieceStarts(const pe::EditPlan& plan) {
    std::vector<uint64_t> starts;
    starts.reserve(plan.pieces.size());
    uint64_t offset = 0;
    for (const pe::EditPiece& piece : plan.pieces) {
        starts.push_back(offset);
        offset += piece.length;
    }
    return starts;
}

// `length` bytes of the planned content from `offset`, piece by piece.
void AppendContent(std::vector<WirePiece>& wire, const pe::EditPlan& plan,
                   const std::vector<uint64_t>& starts, const std::vector<ResidentRange>& resident,
                   uint64_t offset, uint64_t length) {
    // The last piece starting at or before `offset`: behind any empty pieces starting there.
    size_t index = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), offset) -
                                       starts.begin());
    // With starts 0, 100, 100 and lengths 100, 0, 50, offset 100 gives index 2, past the empty
    // piece, and offset 99 gives index 0.
    index = index == 0 ? 0 : index - 1;
    for (; length != 0 && index < plan.pieces.size(); ++index) {
        const pe::EditPiece& piece = plan.pieces[index];
        const uint64_t within = offset - starts[index];
        // Skips empty pieces. After the first piece taken from, `offset` equals the next piece's
        // start, so `within` is 0 from there on.
        if (within >= piece.length) {
            continue;
        }
        const uint64_t taken = std::min(length, piece.length - within);
        if (piece.fromSource) {
            AppendFromFile(wire, resident, piece.sourceOffset + within, taken);
        } else {
            AppendBytes(wire, reinterpret_cast<const char*>(piece.bytes.data()) + within,
                        static_cast<size_t>(taken));
        }
        offset += taken;
        length -= taken;
    }
}

} // namespace

std::vector<WirePiece> LayOutBody(const std::vector<BodyPiece>& body, const pe::EditPlan& plan,
                                  const std::vector<ResidentRange>& resident) {
    const std::vector<uint64_t> starts = PieceStarts(plan);
    std::vector<WirePiece> wire;
    for (const BodyPiece& piece : body) {
        if (piece.fromContent) {
            AppendContent(wire, plan, starts, resident, piece.offset, piece.length);
        } else {
            AppendBytes(wire, piece.bytes.data(), piece.bytes.size());
        }
    }
    return wire;
}

} // namespace serve
