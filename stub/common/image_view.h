#pragma once
// The bytes of a whole file, counted from file offset 0, as the stub maps its own file and
// as the tools read one. Null `data` stands for no file.
#include <cstddef>
#include <cstdint>

struct ImageView {
    const uint8_t* data = nullptr;
    size_t size = 0;
};
