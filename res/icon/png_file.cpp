/*
 * Builds a complete PNG in memory without compressing anything. BuildPng flattens the pixels into
 * rows, StoredZlib wraps those bytes in deflate blocks, and PutChunk frames each piece with its
 * length and checksum. Everything is appended to byte vectors in file order, so the order of the
 * calls is the layout of the file.
 */
#include "res/icon/png_file.h"

#include <algorithm>
#include <string>

namespace {

// `crc` takes a finished checksum, not the inner register: the value is inverted on entry and
// again on exit, so passing an earlier result continues it over more data.
uint32_t Crc32(const uint8_t* data, size_t size, uint32_t crc = 0) {
    crc = ~crc;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            // The subtraction turns the low bit into a mask: all ones when it is set, 0 when it is
            // clear. The polynomial is thus applied without a branch.
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

uint32_t Adler32(const std::vector<uint8_t>& data) {
    uint32_t a = 1;
    uint32_t b = 0;
    for (uint8_t byte : data) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

void PutU32BigEndian(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<uint8_t>(v >> shift));
    }
}

void PutChunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
    // The length counts the data alone, while the checksum below covers the type and the data.
    PutU32BigEndian(out, static_cast<uint32_t>(data.size()));
    std::vector<uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    PutU32BigEndian(out, Crc32(body.data(), body.size()));
}

// zlib stream of stored blocks, each at most 65535 bytes.
std::vector<uint8_t> StoredZlib(const std::vector<uint8_t>& raw) {
    std::vector<uint8_t> out = {0x78, 0x01};
    size_t at = 0;
    // The body runs once even for empty input, because a stream needs a final block. 70000 bytes
    // give a block of 65535 with flag 0, then one of 4465 with flag 1.
    do {
        const size_t length = std::min<size_t>(65535, raw.size() - at);
        const bool last = at + length == raw.size();
        out.push_back(last ? 1 : 0);
        out.push_back(static_cast<uint8_t>(length));
        out.push_back(static_cast<uint8_t>(length >> 8));
        // The length is repeated with its bits inverted: 5 is written as 05 00 FA FF.
        out.push_back(static_cast<uint8_t>(~length));
        out.push_back(static_cast<uint8_t>(~length >> 8));
        out.insert(out.end(), raw.begin() + static_cast<long>(at),
                   raw.begin() + static_cast<long>(at + length));
        at += length;
    } while (at < raw.size());
    PutU32BigEndian(out, Adler32(raw));
    return out;
}

} // namespace

std::vector<uint8_t> BuildPng(int width, int height, const std::vector<Rgba>& pixels) {
    std::vector<uint8_t> raw;
    for (int row = 0; row < height; ++row) {
        // Each row starts with its own filter byte, so a 2x2 image makes 2 * (1 + 8) = 18 raw
        // bytes.
        raw.push_back(0); // filter: none
        for (int column = 0; column < width; ++column) {
            const Rgba& p = pixels[static_cast<size_t>(row * width + column)];
            raw.insert(raw.end(), {p.r, p.g, p.b, p.a});
        }
    }
    std::vector<uint8_t> header;
    PutU32BigEndian(header, static_cast<uint32_t>(width));
    PutU32BigEndian(header, static_cast<uint32_t>(height));
    header.insert(header.end(), {8, 6, 0, 0, 0}); // 8 bits, RGBA, deflate, no filter, no interlace

    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    PutChunk(out, "IHDR", header);
    PutChunk(out, "IDAT", StoredZlib(raw));
    PutChunk(out, "IEND", {});
    return out;
}
