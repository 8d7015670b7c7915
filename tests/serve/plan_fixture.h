#pragma once
// Tag plans made by hand for the server's tests and fuzz target: spans of a file and bytes
// of the plan's own, and a small plan over a small file that has every kind of neighbour.
#include <cstdint>
#include <string_view>
#include <vector>

#include "pe/pe_tag_plan.h"

namespace plantest {

inline pe::ByteSpan FromSource(uint64_t offset, uint64_t length) {
    return pe::ByteSpan::Of(offset, length);
}

inline pe::ByteSpan Own(std::string_view bytes) {
    return pe::ByteSpan::HeldText(bytes);
}

// Content offsets: [0,10) file, [10,12) "xy", [12,20) file, an empty buffer, [20,26) the
// file right behind the previous range, [26,29) "z" and "pq", [29,34) the file past a gap.
inline pe::EditPlan SmallPlan() {
    pe::EditPlan plan;
    plan.spans = {FromSource(0, 10), Own("xy"), FromSource(12, 8), Own(""),
                  FromSource(20, 6), Own("z"),  Own("pq"),         FromSource(30, 5)};
    return plan;
}

// The 40-byte file SmallPlan is over; no two bytes alike.
inline std::vector<uint8_t> SmallFile() {
    std::vector<uint8_t> file(40);
    for (size_t i = 0; i < file.size(); ++i) {
        file[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    return file;
}

} // namespace plantest
