// The only allocation the sample programs use is new (std::nothrow). The library's own
// version wraps the throwing one, which drags exception support (over 100 KB) into every
// program; this one goes straight to malloc, which the library's delete pairs with free.
#include <cstdlib>
#include <new>

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size != 0 ? size : 1);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size != 0 ? size : 1);
}
