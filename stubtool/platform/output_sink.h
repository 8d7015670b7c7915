#pragma once
// Bytes written through an OutputFile: in file order, then patches of fields already
// written, as the PE library's writers stream them.
#include "pe/byte_span.h"
#include "stubtool/platform/output_file.h"

class OutputFileSink final : public pe::ByteSink {
  public:
    explicit OutputFileSink(OutputFile& file) : file_(file) {}
    bool Write(const uint8_t* bytes, size_t size, std::string& error) override {
        return file_.Write(bytes, size, error);
    }
    bool Patch(uint64_t offset, const uint8_t* bytes, size_t size, std::string& error) override {
        return file_.WriteAt(offset, bytes, size, error);
    }

  private:
    OutputFile& file_;
};
