// What a program linked without the C and C++ run-time libraries (the stub) still needs of
// them: the four functions GCC may call on its own for struct copies, zeroed arrays and
// comparisons (memset, memcpy, memmove, memcmp), and std::nothrow, which every
// `new (std::nothrow)` refers to. The copies and the fill are the string instructions, small
// and fast; the direction flag is clear on entry to every function, as the ABI demands.
#include <cstddef>
#include <new>

namespace std {
const nothrow_t nothrow{};
} // namespace std

extern "C" void* memset(void* destination, int value, size_t count) {
    void* cursor = destination;
    asm volatile("rep stosb" : "+D"(cursor), "+c"(count) : "a"(value) : "memory");
    return destination;
}

extern "C" void* memcpy(void* destination, const void* source, size_t count) {
    void* cursor = destination;
    asm volatile("rep movsb" : "+D"(cursor), "+S"(source), "+c"(count) : : "memory");
    return destination;
}

// A destination that starts inside the source is copied from the last byte down, so no
// byte is overwritten before it has been read.
extern "C" void* memmove(void* destination, const void* source, size_t count) {
    auto* to = static_cast<unsigned char*>(destination);
    const auto* from = static_cast<const unsigned char*>(source);
    if (to <= from || to >= from + count) {
        return memcpy(destination, source, count);
    }
    to += count - 1;
    from += count - 1;
    asm volatile("std\n\trep movsb\n\tcld" : "+D"(to), "+S"(from), "+c"(count) : : "memory");
    return destination;
}

extern "C" int memcmp(const void* first, const void* second, size_t count) {
    const auto* a = static_cast<const unsigned char*>(first);
    const auto* b = static_cast<const unsigned char*>(second);
    for (size_t i = 0; i < count; ++i) {
        if (a[i] != b[i]) {
            return a[i] - b[i];
        }
    }
    return 0;
}
