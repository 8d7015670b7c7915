// Arbitrary bytes as a manifest, through stubtool's XML reader and expat. Whatever the
// input, the reader ends without reading outside it; it refuses whatever expat refuses
// as not well-formed, and where both accept, both read the same tree.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/oracle/xml_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string difference = CompareOursWithExpat(text);
    if (!difference.empty()) {
        std::fprintf(stderr, "%s\n", difference.c_str());
        std::abort();
    }
    return 0;
}
