#pragma once
// An image written through an OutputFile: the bytes in file order, then patches of fields
// already written, as the PE library's writers stream them.
#include "pe/pe_image.h"
#include "stubtool/platform/output_file.h"

class OutputFileSink final : public pe::ImageSink {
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
