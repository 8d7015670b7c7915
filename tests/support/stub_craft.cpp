// stub_craft: makes a stub as `stubtool build` does, with one more record that the packer
// would refuse (a name Windows reserves for a device, say), so the tests can show how the
// stub treats it.
// usage: stub_craft --template T --list LIST --search DIR -o OUT --record ID NAME TEXT
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "stub/payload/payload_writer.h"
#include "stubtool/packing/stub_build.h"
#include "stubtool/platform/file_io.h"
#include "stubtool/platform/input_file.h"

using stubtool::PayloadFile;
using stubtool::PayloadListOptions;
using stubtool::PayloadPiece;

namespace {

int Failed(const pe::Status& status) {
    std::fprintf(stderr, "stub_craft: %s\n", status.sentence().c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    PayloadListOptions payload;
    std::filesystem::path templatePath;
    std::filesystem::path output;
    PayloadPiece crafted;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--record" && i + 3 < argc) {
            crafted.id = static_cast<uint16_t>(std::atoi(argv[i + 1]));
            const std::string text = argv[i + 3];
            std::vector<uint8_t> record;
            WritePayloadRecord(argv[i + 2], 0, reinterpret_cast<const uint8_t*>(text.data()),
                               text.size(), record);
            crafted.record = {pe::ByteSpan::Held(std::move(record))};
            i += 3;
        } else if (i + 1 < argc && option == "--template") {
            templatePath = argv[++i];
        } else if (i + 1 < argc && option == "--list") {
            payload.listPath = argv[++i];
        } else if (i + 1 < argc && option == "--search") {
            payload.searchDirs.emplace_back(argv[++i]);
        } else if (i + 1 < argc && option == "-o") {
            output = argv[++i];
        } else {
            std::fprintf(stderr, "usage: stub_craft --template T --list LIST --search DIR -o OUT "
                                 "--record ID NAME TEXT\n");
            return 2;
        }
    }
    std::vector<uint8_t> image;
    std::vector<PayloadFile> files;
    pe::Status made = stubtool::ReadWholeFile(templatePath, image);
    if (made) {
        made = stubtool::ResolvePayloadList(payload, files);
    }
    if (!made) {
        return Failed(made);
    }
    std::vector<PayloadPiece> pieces = stubtool::PiecesOf(files);
    pieces.insert(pieces.begin(), crafted);
    made = stubtool::BuildStubFromPieces(image, pieces, output);
    return made ? 0 : Failed(made);
}
