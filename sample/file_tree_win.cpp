/*
 * Copies and deletes files by listing directories, and answers questions about where directories
 * and the running program are. A ScopedFind holds the first entry as soon as it is built, so the
 * loops check its Error(), handle that entry and only then call Next. Deletion is recursive:
 * RemoveTree empties a directory through RemoveContents, whose RemoveEntry calls RemoveTree again
 * for subdirectories. Results are Win32 error codes, with 0 for success.
 */
#include "sample/file_tree_win.h"

#include "sample/product_win.h"
#include "stub/common/win32_util_win.h"

namespace {

constexpr DWORD kRetryIntervalMs = 250;

// Matches just "." and "..", not names such as ".git". Without this test, deletion would recurse
// into the directory itself and its parent.
bool IsDotEntry(const WIN32_FIND_DATAW& entry) {
    const wchar_t* name = entry.cFileName;
    return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

bool IsDirectory(const WIN32_FIND_DATAW& entry) {
    return (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Closes a search handle on every way out.
class ScopedFind {
  public:
    // Fills `entry` with the first match. When Error() is not 0 afterwards, `entry` holds nothing
    // usable and Next must not be called.
    ScopedFind(const char16_t* directory, WIN32_FIND_DATAW& entry) {
        char16_t pattern[kSamplePathCapacity] = {};
        error_ = ComposePathIn(pattern, directory, u"*");
        if (error_ != 0) {
            return;
        }
        handle_ = FindFirstFileW(AsWide(pattern), &entry);
        if (handle_ == INVALID_HANDLE_VALUE) {
            error_ = GetLastError();
        }
    }
    ~ScopedFind() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            FindClose(handle_);
        }
    }
    ScopedFind(const ScopedFind&) = delete;
    ScopedFind& operator=(const ScopedFind&) = delete;

    uint32_t Error() const { return error_; }
    // Moves to the next entry; false at the end (and then Error() tells why).
    bool Next(WIN32_FIND_DATAW& entry) {
        if (FindNextFileW(handle_, &entry)) {
            return true;
        }
        const DWORD error = GetLastError();
        // Running out of entries is the normal end of a listing, so it is turned into 0.
        error_ = error == ERROR_NO_MORE_FILES ? 0 : error;
        return false;
    }

  private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    uint32_t error_ = 0;
};

uint32_t CopyOneFile(const char16_t* source, const char16_t* target, const wchar_t* name) {
    char16_t from[kSamplePathCapacity] = {};
    char16_t to[kSamplePathCapacity] = {};
    uint32_t error = ComposePathIn(from, source, AsUtf16(name));
    if (error == 0) {
        error = ComposePathIn(to, target, AsUtf16(name));
    }
    // FALSE lets the copy replace an existing file. A path that could not be composed skips the
    // copy and keeps its own error.
    if (error == 0 && !CopyFileW(AsWide(from), AsWide(to), FALSE)) {
        error = GetLastError();
    }
    return error;
}

uint32_t RemoveEntry(const char16_t* directory, const WIN32_FIND_DATAW& entry) {
    char16_t path[kSamplePathCapacity] = {};
    const uint32_t error = ComposePathIn(path, directory, AsUtf16(entry.cFileName));
    if (error != 0) {
        return error;
    }
    // Has to come before the plain directory case, which matches links too and would walk through
    // them into the other directory.
    if (IsDirectory(entry) && (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // A link to a directory elsewhere: remove the link, never what it points to.
        return RemoveDirectoryW(AsWide(path)) ? 0 : GetLastError();
    }
    if (IsDirectory(entry)) {
        return RemoveTree(path);
    }
    // A read-only file cannot be deleted as it is.
    SetFileAttributesW(AsWide(path), FILE_ATTRIBUTE_NORMAL);
    return DeleteFileW(AsWide(path)) ? 0 : GetLastError();
}

// Returns the first failure, even if later entries fail differently. An error of the listing
// itself is returned only when no entry failed.
uint32_t RemoveContents(const char16_t* directory) {
    WIN32_FIND_DATAW entry;
    ScopedFind find(directory, entry);
    if (find.Error() != 0) {
        return find.Error();
    }
    uint32_t firstError = 0;
    do {
        if (IsDotEntry(entry)) {
            // In a do/while loop, continue goes on to the condition, so Next still moves to the
            // following entry.
            continue;
        }
        // Go on after a failure so everything that can go goes now.
        const uint32_t error = RemoveEntry(directory, entry);
        if (firstError == 0) {
            firstError = error;
        }
    } while (find.Next(entry));
    return firstError != 0 ? firstError : find.Error();
}

bool IsGone(uint32_t error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Cuts `path` at its last backslash or slash; false when it has none.
bool CutLastComponent(wchar_t* path) {
    wchar_t* lastSlash = nullptr;
    for (wchar_t* p = path; *p != L'\0'; ++p) {
        if (*p == L'\\' || *p == L'/') {
            // Keeps overwriting the position, so the last separator wins: "C:\a\b.exe" is cut to
            // "C:\a".
            lastSlash = p;
        }
    }
    if (lastSlash == nullptr) {
        return false;
    }
    *lastSlash = L'\0';
    return true;
}

bool GetDirectoryIdentity(const char16_t* path, BY_HANDLE_FILE_INFORMATION& info) {
    // Backup semantics lets CreateFileW open a directory; no access right is needed.
    ScopedHandle handle(CreateFileW(AsWide(path), 0,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return handle.Valid() && GetFileInformationByHandle(handle.Get(), &info);
}

} // namespace

// Stops at the first file that fails; files copied before it stay in `target` and are counted in
// `copied`. An error with an empty `failedName` means that listing `source` failed, not a copy.
uint32_t CopyFolderFiles(const char16_t* source, const char16_t* target, uint32_t& copied,
                         char16_t* failedName) {
    copied = 0;
    failedName[0] = u'\0';
    WIN32_FIND_DATAW entry;
    ScopedFind find(source, entry);
    if (find.Error() != 0) {
        return find.Error();
    }
    do {
        // Skips subdirectories, and with them the "." and ".." entries.
        if (IsDirectory(entry)) {
            continue;
        }
        const uint32_t error = CopyOneFile(source, target, entry.cFileName);
        if (error != 0) {
            lstrcpynW(AsWide(failedName), entry.cFileName, kSamplePathCapacity);
            return error;
        }
        ++copied;
    } while (find.Next(entry));
    return find.Error();
}

uint32_t RemoveTree(const char16_t* directory) {
    // The contents must go first, because RemoveDirectoryW accepts only an empty directory.
    const uint32_t error = RemoveContents(directory);
    if (error != 0) {
        return error;
    }
    return RemoveDirectoryW(AsWide(directory)) ? 0 : GetLastError();
}

// Retries after any error other than a missing directory. Each round deletes what it can, so later
// rounds have less to do. The time is checked after a try, so a timeout of 0 still makes one
// attempt.
uint32_t RemoveTreePatiently(const char16_t* directory, uint32_t timeoutMs) {
    const DWORD start = GetTickCount();
    for (;;) {
        const uint32_t error = RemoveTree(directory);
        if (error == 0 || IsGone(error)) {
            return 0;
        }
        // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is
        // 32 ms.
        if (GetTickCount() - start >= timeoutMs) {
            return error;
        }
        Sleep(kRetryIntervalMs);
    }
}

// False also when either directory cannot be opened, so false does not prove that the paths
// differ.
bool IsSameDirectory(const char16_t* first, const char16_t* second) {
    BY_HANDLE_FILE_INFORMATION a;
    BY_HANDLE_FILE_INFORMATION b;
    if (!GetDirectoryIdentity(first, a) || !GetDirectoryIdentity(second, b)) {
        return false;
    }
    // File indexes are unique only within one volume, hence the serial number.
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

uint32_t GetProgramLocation(char16_t* program, char16_t* directory) {
    const DWORD length = GetModuleFileNameW(nullptr, AsWide(program), kSamplePathCapacity);
    if (length == 0) {
        return GetLastError();
    }
    // A path that does not fit is cut off and reported as the full capacity, so reaching the
    // capacity counts as failure.
    if (length >= kSamplePathCapacity) {
        return ERROR_INSUFFICIENT_BUFFER;
    }
    lstrcpynW(AsWide(directory), AsWide(program), kSamplePathCapacity);
    return CutLastComponent(AsWide(directory)) ? 0 : ERROR_BAD_PATHNAME;
}
