// Arbitrary command lines through program-name skipping and run-mode parsing, checked
// against the rules they must keep whatever the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "stub/common/error_codes.h"
#include "stub/driver/run_mode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly sized: any read past the NUL is caught by the address sanitizer.
    std::vector<char16_t> line(size / 2 + 1, u'\0');
    for (size_t i = 0; i + 1 < size; i += 2) {
        line[i / 2] = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    }
    const char16_t* argumentText = SkipProgramName(line.data());
    if (argumentText < line.data() || argumentText >= line.data() + line.size()) {
        std::abort();
    }
    // The argument text starts above U+0020 or is empty.
    if (*argumentText != u'\0' && *argumentText <= u' ') {
        std::abort();
    }
    RunMode mode;
    const uint32_t error = ParseRunMode(argumentText, mode);
    if (error != kErrorSuccess && error != kErrorInvalidParameter) {
        std::abort();
    }
    if (error == kErrorSuccess && mode.silent) {
        if (mode.tail != argumentText + 3 || (mode.tail[0] != u'\0' && mode.tail[0] != u' ')) {
            std::abort();
        }
    }
    return 0;
}
