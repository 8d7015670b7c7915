// Arbitrary bytes as the template of `stubtool build`, with one record attached from memory
// and one streamed from a file. The builder must refuse, or write a stub that keeps the
// loader's rules (sections back to back in memory and in the file, SizeOfImage where they
// end, every directory within a section, no byte outside the sections, the resource section
// at a page multiple) and whose resources the PE reader takes whole: the template's
// resources and the two records, byte for byte, and the checksum right.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pe/pe_checksum.h"
#include "pe/pe_headers.h"
#include "pe/pe_resources.h"
#include "stub/payload/payload_writer.h"
#include "stubtool/packing/stub_build.h"
#include "stubtool/platform/file_io.h"
#include "stubtool/platform/input_file.h"
#include "tests/fuzz/loader_rules_require.h"

namespace fs = std::filesystem;

namespace stubtool {
namespace {

using Bytes = std::vector<uint8_t>;

// The fuzzer's folder for the streamed payload file and the stub, removed when the process
// exits (libFuzzer ends a run of any length with exit), so no run leaves files behind.
class ScratchDir {
  public:
    ScratchDir()
        : path_(fs::temp_directory_path() / ("stub_build_fuzz." + std::to_string(getpid()))) {
        fs::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& Path() const { return path_; }

  private:
    fs::path path_;
};

const fs::path& WorkDir() {
    static const ScratchDir dir;
    return dir.Path();
}

const Bytes kStreamed = {'s', 't', 'r', 'e', 'a', 'm', 'e', 'd'};

std::vector<PayloadPiece> Pieces() {
    PayloadPiece inMemory;
    inMemory.id = 1000;
    Bytes record;
    WritePayloadRecord("a.txt", 1, reinterpret_cast<const uint8_t*>("abc"), 3, record);
    inMemory.record = {pe::ByteSpan::Held(record)};
    PayloadPiece streamed;
    streamed.id = 1001;
    streamed.file = WorkDir() / "streamed.bin";
    std::ofstream(streamed.file, std::ios::binary)
        .write(reinterpret_cast<const char*>(kStreamed.data()),
               static_cast<std::streamsize>(kStreamed.size()));
    Bytes head;
    WritePayloadRecordHead("b.bin", 2, kStreamed.size(), head);
    streamed.record = {pe::ByteSpan::Held(head), pe::ByteSpan::Of(0, kStreamed.size())};
    return {inMemory, streamed};
}

// The record's bytes: those held, and the streamed file's for the rest.
Bytes Expected(const PayloadPiece& piece) {
    Bytes record;
    for (const pe::ByteSpan& span : piece.record) {
        const Bytes& bytes = span.held ? span.bytes : kStreamed;
        record.insert(record.end(), bytes.begin(), bytes.end());
    }
    return record;
}

bool SameResource(const pe::Resource& a, const pe::Resource& b) {
    return a.type == b.type && a.name == b.name && a.language == b.language && a.size == b.size &&
           std::equal(a.data, a.data + a.size, b.data);
}

void CheckStub(const Bytes& templateImage, const Bytes& stub,
               const std::vector<PayloadPiece>& pieces) {
    pe::PeHeaders headers;
    Require(pe::ReadPeHeaders(ImageView{stub.data(), stub.size()}, headers).ok());
    Require(headers.checkSum.value == pe::ComputePeChecksum(stub, headers.checkSum.offset));
    RequireLoaderRules(stub, headers);
    const pe::ResourceTree tree =
        pe::ReadResourceTree(ImageView{stub.data(), stub.size()}, headers);
    Require(tree.problems.empty());

    pe::PeHeaders templateHeaders;
    Require(
        pe::ReadPeHeaders(ImageView{templateImage.data(), templateImage.size()}, templateHeaders)
            .ok());
    const pe::ResourceTree original = pe::ReadResourceTree(
        ImageView{templateImage.data(), templateImage.size()}, templateHeaders);
    for (const pe::Resource& resource : original.resources) {
        Require(std::any_of(tree.resources.begin(), tree.resources.end(),
                            [&](const pe::Resource& r) { return SameResource(r, resource); }));
    }
    for (const PayloadPiece& piece : pieces) {
        const Bytes record = Expected(piece);
        Require(
            std::any_of(tree.resources.begin(), tree.resources.end(), [&](const pe::Resource& r) {
                return r.type.Is(pe::kRtRcdata) && r.name.Is(piece.id) && r.language.Is(0) &&
                       Bytes(r.data, r.data + r.size) == record;
            }));
    }
    Require(tree.resources.size() == original.resources.size() + pieces.size());
}

int TestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<PayloadPiece> pieces = Pieces();
    const Bytes templateImage(data, data + size);
    const fs::path out = WorkDir() / "stub.exe";
    const pe::Status built = BuildStubFromPieces(templateImage, pieces, out);
    if (!built) {
        Require(!built.sentence().empty() && !fs::exists(out));
        return 0;
    }
    Bytes stub;
    Require(ReadWholeFile(out, stub).ok());
    fs::remove(out);
    CheckStub(templateImage, stub, pieces);
    return 0;
}

} // namespace
} // namespace stubtool

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return stubtool::TestOneInput(data, size);
}
