// The stub's allocation functions, on the process heap. The library's versions report
// failure by throwing and would pull the whole exception machinery into a program that
// never throws; these return null instead, which every caller (all use std::nothrow)
// checks. Linked only into programs that never throw (the stub and the sample product's
// binaries), never into one whose library code may.
#include "stub/common/heap_win.h"

#include <cstddef>
#include <new>

HeapCalls heapCalls = {HeapAlloc, HeapFree};

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return heapCalls.heapAlloc(GetProcessHeap(), 0, size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return heapCalls.heapAlloc(GetProcessHeap(), 0, size);
}
void operator delete(void* block) noexcept {
    if (block != nullptr) {
        heapCalls.heapFree(GetProcessHeap(), 0, block);
    }
}
void operator delete[](void* block) noexcept {
    operator delete(block);
}
void operator delete(void* block, std::size_t) noexcept {
    operator delete(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    operator delete(block);
}
