#pragma once
// The installer tag of a file on disk.

// The tag text behind the Authenticode signature of the file at `path`, as a heap array
// (new[]) that the caller releases with delete[], or null when the file has no valid tag,
// cannot be read, or `path` is null.
char* ReadInstallerTag(const char16_t* path);
