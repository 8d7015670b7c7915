#pragma once
// The one way stubtool reads a file it is given. Only a regular file is read: a device (such
// as /dev/zero, which never ends), a FIFO, a socket or a directory is refused before
// anything could wait on it, and a FIFO is never opened for a blocking read. The file is
// read where its bytes are needed, into the caller's buffer, so memory does not grow with
// it; a file that shrinks while it is read gives a read error, never a fault.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "pe/outcome.h"
#include "pe/pe_bytes.h"

namespace stubtool {

class InputFile final : public pe::ByteSource {
  public:
    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile() override;

    // Refused, with the reason as the end of a sentence ("it is a FIFO, not a regular file",
    // or the system's words), when the file cannot be opened or is not a regular file. Its
    // size is taken now.
    pe::Status Open(const std::filesystem::path& path);

    uint64_t Size() const override { return size_; }
    bool Read(uint64_t offset, uint8_t* out, size_t size) const override;
    std::string ReadError() const override { return error_; }

    // The open file: a descriptor natively, a HANDLE on Windows.
    intptr_t Handle() const { return handle_; }

    // Done with the file. Windows will not rename a new file over one that is still open,
    // so a command that writes its input in place closes it before committing.
    void Close();

  private:
    // The system's read of up to `size` bytes at `offset`: the count read (0 at the end of
    // the file), or -1 with `error_` set.
    int64_t ReadSome(uint64_t offset, uint8_t* out, size_t size) const;

    intptr_t handle_ = -1;
    uint64_t size_ = 0;
    mutable std::string error_;
};

// Every byte of a regular file, read through an InputFile.
pe::Status ReadWholeFile(const std::filesystem::path& path, std::vector<uint8_t>& bytes);

} // namespace stubtool
