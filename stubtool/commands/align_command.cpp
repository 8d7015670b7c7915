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
    std::string reason;
    if (!file.Open(std::filesystem::u8path(input), reason)) {
        return AlignFailure("cannot read " + input + ": " + reason);
    }
    // The image is a model over the file's bytes, written from them: memory does not grow
    // with the file.
    pe::EditableImage image;
    if (pe::AlignResourceSection(file, image, reason) != pe::AlignRefusal::None) {
        return AlignFailure("cannot align " + input + ": " + reason);
    }
    // Through a new file that replaces OUT (FILE itself too), with FILE's mode.
    OutputFile out;
    OutputFileSink sink(out);
    if (!out.Open(std::filesystem::u8path(output), std::filesystem::u8path(input), reason)) {
        return AlignFailure("cannot write " + output + ": " + reason);
    }
    if (!pe::WriteImage(image, sink, reason)) {
        return AlignFailure("cannot read " + input + ": " + reason);
    }
    file.Close();
    if (!out.Commit(reason)) {
        return AlignFailure("cannot write " + output + ": " + reason);
    }
    return 0;
}
