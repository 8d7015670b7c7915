#pragma once
// The one way stubtool writes a file. The bytes go to a new file beside the target, created
// exclusively, which replaces the target in one rename when they are all written: a reader
// finds the old file or the new one, never a part, and a failure or an interrupted run
// (SIGINT, SIGTERM, SIGHUP; Ctrl+C or a closed console on Windows) leaves no new file. A
// target that exists and is not a regular file (a device such as /dev/null, a FIFO, a
// socket, a directory) is refused, so that no run, even as root, replaces it. A symbolic
// link is written through: its final target is replaced, and must be a regular file or
// missing.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "pe/outcome.h"
#include "stubtool/platform/file_kind.h"

namespace stubtool {

// The name of the new file beside a target, from a token that differs per try: it starts
// with '.' and ends in "-new", so neither the download server nor a glob for "*.exe"
// takes it for an output.
std::string TemporaryFileName(uint64_t token);

class OutputFile {
  public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // Not committed: the new file is closed and removed.
    ~OutputFile();

    // Refuses, with the reason, a target that is not a regular file or missing, and creates
    // the new file beside the final target. Natively the result gets the permission bits of
    // `modeSource` when it is given (the template, or the input file that is edited), else
    // the existing target's, else a new file's default; on Windows it gets a new file's
    // access rights.
    pe::Status Open(const std::filesystem::path& target, const std::filesystem::path& modeSource);
    // At the end of what was written so far.
    pe::Status Write(const void* bytes, size_t size);
    // At `offset`, over bytes already written; the next Write still goes to the end.
    pe::Status WriteAt(uint64_t offset, const void* bytes, size_t size);
    // Flushes the bytes to the disk, closes the new file and renames it over the target.
    pe::Status Commit();

  private:
    void Discard();

    std::filesystem::path target_;    // the final target: a symbolic link's end
    std::filesystem::path temporary_; // the new file, until it is renamed
    // The open file: a descriptor natively, a HANDLE on Windows; -1 when none is open.
    intptr_t handle_ = -1;
    // Where the new file stands in the list that an interruption removes; -1 for none.
    int slot_ = -1;
};

#ifndef _WIN32
// Removes every new file not yet committed, with async-signal-safe calls only: for a
// handler that ends the run.
void RemoveLiveOutputFiles();
#endif

// Writes `size` bytes to `target` through an OutputFile (modeSource as Open takes it).
pe::Status ReplaceWholeFile(const std::filesystem::path& target,
                            const std::filesystem::path& modeSource, const void* bytes,
                            size_t size);

} // namespace stubtool
