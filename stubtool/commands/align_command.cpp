// stubtool align FILE -o OUT: puts the resource section of a linked stub at a page multiple
// in the file, before the stub is signed.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "pe/pe_align.h"
#include "stubtool/commands/commands.h"
#include "stubtool/platform/input_file.h"
#include "stubtool/platform/output_file.h"
#include "stubtool/platform/output_sink.h"

namespace stubtool {

namespace {

int AlignUsage() {
    std::fprintf(stderr,
                 "usage: stubtool align FILE -o OUT\n"
                 "  Moves the resource section of the PE32 or PE32+ FILE to a file offset that\n"
                 "  is a multiple of %u, so that a loader can map the payload from the file;\n"
                 "  only file offsets change. OUT may be FILE itself. Align before signing.\n",
                 static_cast<unsigned>(pe::kPageSize));
    return kExitUsage;
}

int AlignFailure(const std::string& message) {
    std::fprintf(stderr, "stubtool align: %s\n", message.c_str());
    return kExitFailure;
}

} // namespace

int RunAlignCommand(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "-o") != 0) {
        return AlignUsage();
    }
    const std::string input = argv[0];
    const std::string output = argv[2];
    InputFile file;
    const pe::Status read = file.Open(std::filesystem::u8path(input));
    if (!read) {
        return AlignFailure("cannot read " + input + ": " + read.sentence());
    }
    // The image is a model over the file's bytes, written from them: memory does not grow
    // with the file.
    pe::EditableImage image;
    const pe::Status aligned = pe::AlignResourceSection(file, image);
    if (!aligned) {
        return AlignFailure("cannot align " + input + ": " + aligned.sentence());
    }
    // Through a new file that replaces OUT (FILE itself too), with FILE's mode.
    OutputFile out;
    OutputFileSink sink(out);
    const pe::Status opened =
        out.Open(std::filesystem::u8path(output), std::filesystem::u8path(input));
    if (!opened) {
        return AlignFailure("cannot write " + output + ": " + opened.sentence());
    }
    const pe::Status written = pe::WriteImage(image, sink);
    if (!written) {
        return AlignFailure("cannot read " + input + ": " + written.sentence());
    }
    file.Close();
    const pe::Status committed = out.Commit();
    if (!committed) {
        return AlignFailure("cannot write " + output + ": " + committed.sentence());
    }
    return 0;
}

} // namespace stubtool
