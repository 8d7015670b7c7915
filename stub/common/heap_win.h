#pragma once
// The system calls behind the stub's allocation functions (stub/common/heap_win.cpp). Tests swap
// entries to count blocks and to make an allocation fail. Not known to differ between wine
// and Windows. GetProcessHeap is not among them: it reads the heap the process was created
// with, which exists as long as the process does.
#include <windows.h>

struct HeapCalls {
    // A null block is a failed allocation, which the caller checks.
    decltype(&HeapAlloc) heapAlloc;
    // Its result is not read: a block that cannot be freed is left as it is.
    decltype(&HeapFree) heapFree;
};

extern HeapCalls heapCalls;
