// The test program's own allocations on the process heap. The stub's allocation functions
// are linked in (the sweep counts and fails their heap calls), and they free every block;
// so every block of the program must come from the process heap, the library's too.
#include <windows.h>

#include <cstddef>
#include <cstdlib>
#include <new>

void* operator new(std::size_t size) {
    void* block = HeapAlloc(GetProcessHeap(), 0, size != 0 ? size : 1);
    if (block == nullptr) {
        std::abort();
    }
    return block;
}

void* operator new[](std::size_t size) {
    return operator new(size);
}
