// What the PE library reads from a file, as JSON for the comparison with a second reader:
// the sections, the data directories and the resource entries (keys, size and the file
// offset of the bytes). With --sample OUT it writes OUT, an image around a resource section
// from the library's writer, and prints the entries it was made from (keys, size, hash).
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pe/pe_headers.h"
#include "pe/pe_resources.h"
#include "tests/support/pe_resource_image.h"

namespace {

using nlohmann::json;

// FNV-1a, 64 bits: the same few lines in the script.
uint64_t Hash(const uint8_t* data, size_t size) {
    uint64_t hash = 0xCBF29CE484222325u;
    for (size_t i = 0; i < size; ++i) {
        hash = (hash ^ data[i]) * 0x100000001B3u;
    }
    return hash;
}

json Key(const pe::ResourceKey& key) {
    if (!key.isString) {
        return key.id;
    }
    std::string text;
    for (char16_t c : key.text) { // the names compared here are ASCII
        text.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return text;
}

int Dump(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    const ImageView view{file.data(), file.size()};
    pe::PeHeaders headers;
    const pe::Status read = pe::ReadPeHeaders(view, headers);
    if (!in || !read) {
        std::fprintf(stderr, "pe_dump: %s: %s\n", path.c_str(), read.sentence().c_str());
        return 1;
    }
    json out;
    out["kind"] = headers.kind == pe::PeKind::Pe32Plus ? "PE32+" : "PE32";
    out["machine"] = headers.machine.value;
    out["sections"] = json::array();
    for (const pe::SectionHeader& s : headers.sections) {
        out["sections"].push_back({s.name, s.virtualAddress.value, s.virtualSize.value,
                                   s.sizeOfRawData.value, s.pointerToRawData.value,
                                   s.characteristics.value});
    }
    out["directories"] = json::array();
    for (const pe::DataDirectory& d : headers.directories) {
        out["directories"].push_back({d.virtualAddress.value, d.size.value});
    }
    const pe::ResourceTree tree = pe::ReadResourceTree(view, headers);
    out["resources"] = json::array();
    for (const pe::Resource& r : tree.resources) {
        const json at = r.data != nullptr && r.size != 0 ? json(r.data - file.data()) : json();
        out["resources"].push_back({Key(r.type), Key(r.name), Key(r.language), r.size, at});
    }
    out["problems"] = tree.problems.size();
    std::printf("%s\n", out.dump().c_str());
    return 0;
}

constexpr auto Id = &pe::ResourceKey::Number;

constexpr auto Named = &pe::ResourceKey::Name;

// Every kind of key at every level, in no particular order.
int WriteSample(const std::string& path) {
    const std::vector<pe::ResourceEntry> entries = {
        {Id(24), Id(1), Id(1033), {'<', '?', 'x', 'm', 'l'}},
        {Id(10), Id(1000), Id(0), std::vector<uint8_t>(1000, 0xA5)},
        {Named(u"zeta"), Named(u"Beta"), Id(1033), {1, 2, 3}},
        {Named(u"ALPHA"), Id(3), Named(u"lang"), {4}},
        {Id(10), Named(u"payload"), Id(1033), {}},
        {Id(6), Id(7), Id(1031), {5, 6, 7, 8, 9}},
        {Id(6), Id(7), Id(1033), {10}},
    };
    std::vector<uint8_t> section;
    const uint32_t rva = 0x3000;
    const pe::Status built = pe::BuildResourceSection(entries, rva, section);
    if (!built) {
        std::fprintf(stderr, "pe_dump: %s\n", built.sentence().c_str());
        return 1;
    }
    const std::vector<uint8_t> image = petest::ImageWithResources(section, rva, false);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
    json out = json::array();
    for (const pe::ResourceEntry& e : entries) {
        out.push_back({Key(e.type), Key(e.name), Key(e.language), e.data.size(),
                       Hash(e.data.data(), e.data.size())});
    }
    std::printf("%s\n", out.dump().c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--sample") {
        return WriteSample(argv[2]);
    }
    if (argc == 2) {
        return Dump(argv[1]);
    }
    std::fprintf(stderr, "usage: pe_dump FILE | pe_dump --sample OUT\n");
    return 2;
}
