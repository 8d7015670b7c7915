// Arbitrary formats, tails and tags through the portable formatter and the line
// composition: no read or write outside the buffers, and every accepted line is whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "stub/common/error_codes.h"
#include "stub/common/formatter.h"
#include "stub/driver/argument_lines.h"

namespace {

// Splits the input into three NUL-terminated parts at the first two 0xFF bytes.
std::vector<std::vector<uint8_t>> Split(const uint8_t* data, size_t size) {
    std::vector<std::vector<uint8_t>> parts(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0xFF && parts.size() < 3) {
            parts.emplace_back();
            continue;
        }
        parts.back().push_back(data[i]);
    }
    parts.resize(3);
    for (auto& part : parts) {
        part.push_back(0);
    }
    return parts;
}

std::vector<char16_t> Widen(const std::vector<uint8_t>& bytes) {
    std::vector<char16_t> wide(bytes.begin(), bytes.end());
    return wide;
}

// Every element is a pointer that reads as an empty or terminated text both as UTF-16 and
// as 8-bit text, so any insert type may name any element.
void CheckFormatter(const std::vector<char16_t>& format, const std::vector<char16_t>& wide,
                    const std::vector<uint8_t>& narrow, uint32_t capacity) {
    static const char16_t kEmpty[2] = {};
    std::vector<uint8_t> padded(narrow);
    padded.insert(padded.end(), {0, 0, 0});
    FormatArg args[99];
    for (auto& arg : args) {
        arg = WideArg(kEmpty);
    }
    args[0] = WideArg(wide.data());
    args[1] = NarrowArg(reinterpret_cast<const char*>(padded.data()));
    std::vector<char16_t> buffer(capacity);
    const uint32_t length = FormatInserts(buffer.data(), capacity, format.data(), args);
    if (length != 0 && (length >= capacity || buffer[length] != u'\0')) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto parts = Split(data, size);
    const auto tail = Widen(parts[1]);
    const char* tag = reinterpret_cast<const char*>(parts[2].data());

    CheckFormatter(Widen(parts[0]), tail, parts[2], static_cast<uint32_t>(size % 64));

    std::vector<char16_t> line(kLineCapacity);
    RunMode silent;
    silent.silent = true;
    silent.tail = tail.data();
    for (uint32_t error : {ComposeInstallLine(line.data(), silent, tag),
                           ComposeInstallLine(line.data(), RunMode{}, tag),
                           ComposeTrampolineLine(line.data(), tail.data(), tag),
                           ComposeCallLine(line.data(), tag)}) {
        if (error != kErrorSuccess && error != kErrorInvalidData) {
            std::abort();
        }
    }
    return 0;
}
