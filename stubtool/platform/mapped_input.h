#pragma once
// A file mapped read-only as a whole, so that a reader pages in only the bytes it looks at:
// `inspect` and `tag show` read the headers and names of a stub of any size in little
// memory. A file that shrinks while it is mapped ends the run with a message and exit code 1.
#include <filesystem>

#include "pe/outcome.h"
#include "stub/common/image_view.h"

namespace stubtool {

class MappedInput {
  public:
    MappedInput() = default;
    MappedInput(const MappedInput&) = delete;
    MappedInput& operator=(const MappedInput&) = delete;
    ~MappedInput();

    // Refused, with the reason, when the file cannot be opened (the reasons of InputFile) or
    // mapped. An empty file gives an empty view: no bytes, no mapping.
    pe::Status Open(const std::filesystem::path& path);

    ImageView View() const { return view_; }

  private:
    ImageView view_;
};

} // namespace stubtool
