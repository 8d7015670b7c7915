#pragma once
// Bytes written through an OutputFile: in file order, then patches of fields already
// written, as the PE library's writers stream them.
#include "pe/byte_span.h"
#include "stubtool/platform/output_file.h"

namespace stubtool {

class OutputFileSink final : public pe::ByteSink {
  public:
    explicit OutputFileSink(OutputFile& file) : file_(file) {}
    pe::Status Write(const uint8_t* bytes, size_t size) override {
        return file_.Write(bytes, size);
    }
    pe::Status Patch(uint64_t offset, const uint8_t* bytes, size_t size) override {
        return file_.WriteAt(offset, bytes, size);
    }

  private:
    OutputFile& file_;
};

} // namespace stubtool
