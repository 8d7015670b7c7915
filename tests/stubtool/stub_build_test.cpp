// The stub builder over hand-made templates (PE32 and PE32+: code, resources, relocations)
// and payload files in a private temporary folder; what it writes is read back through the
// PE library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pe/pe_bytes.h"
#include "pe/pe_checksum.h"
#include "pe/pe_headers.h"
#include "pe/pe_loader_rules.h"
#include "pe/pe_resources.h"
#include "stub/payload/payload_record.h"
#include "stub/payload/payload_writer.h"
#include "stubtool/packing/stub_build.h"
#include "stubtool/platform/file_io.h"
#include "stubtool/platform/input_file.h"

namespace stubtool {
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// The builder and the checks share this geometry: raw data in steps of 0x200, memory in pages of
// 0x1000. kTextRva is also the page that the relocation block in Build names with its bytes 00 10
// 00 00.
constexpr uint32_t kFileAlignment = 0x200;
constexpr uint32_t kSectionAlignment = 0x1000;
constexpr uint64_t kPeOffset = 0x80;
constexpr uint32_t kTextRva = 0x1000;
constexpr uint32_t kResourceRva = 0x2000;

constexpr auto Id = &pe::ResourceKey::Number;

constexpr auto Named = &pe::ResourceKey::Name;

// Writes the low width bytes of value, least significant first: 0x14C in two bytes becomes 4C 01.
// The subscript isn't checked, so the image must already reach at + width.
void Put(Bytes& image, uint64_t at, uint64_t value, int width) {
    for (int i = 0; i < width; ++i) {
        image[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// Adding multiple - 1 before the integer division rounds up but leaves exact multiples alone: with
// 0x1000, 0x2001 gives 0x3000 and 0x2000 stays. The multiple must not be 0.
uint32_t AlignUp(uint32_t value, uint32_t multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

// A template as a linker lays one out: .text, .rsrc and .reloc, page-aligned in memory.
struct TemplateBuilder {
    bool plus = false;
    // None of these has type 10 (RT_RCDATA), by which the tests tell payload records from template
    // resources. An RCDATA entry here would be counted as a record.
    std::vector<pe::ResourceEntry> resources = {
        {Id(6), Id(459), Id(0), Bytes(40, 0x66)},
        {Id(24), Id(1), Id(0), Bytes{'<', 'x', '/', '>'}},
        {Named(u"EXTRA"), Named(u"Data"), Id(1033), Bytes{1, 2, 3}},
    };
    // Without them the template has two sections, and the resources come last both in memory and
    // in the file.
    bool withRelocations = true;
    // Adds a certificate directory entry and eight zero bytes for it to point at; they hold no
    // real signature.
    bool signedFile = false;
    Bytes overlay;

    // The resource section is built first, because its size decides where .reloc goes and how long
    // the image is. In the file the headers take 0x400 bytes, .text lies at 0x400, .rsrc at 0x600
    // and .reloc behind the padded resources. Fields that aren't written stay zero.
    Bytes Build() const {
        // 224 bytes for PE32 and 240 for PE32+, sixteen directories included. The section table
        // then starts at 0x178 or 0x188, and three headers of 40 bytes end at 0x200 at the latest.
        const uint32_t optionalSize = (plus ? 112 : 96) + 16 * 8;
        const uint64_t optional = kPeOffset + 24;
        const uint64_t sectionTable = optional + optionalSize;
        const uint16_t sectionCount = withRelocations ? 3 : 2;
        Bytes resourceSection;
        const pe::Status built = pe::BuildResourceSection(resources, kResourceRva, resourceSection);
        EXPECT_TRUE(built) << built.sentence();
        const uint32_t resourceSize = static_cast<uint32_t>(resourceSection.size());
        const uint32_t relocationRva = AlignUp(kResourceRva + resourceSize, kSectionAlignment);
        // One block: page RVA 0x1000, block size 12, then the entries 0x3010 and 0x3020, which are
        // type 3 at offsets 0x10 and 0x20 of the page.
        const Bytes relocations = {0x00, 0x10, 0, 0, 12, 0, 0, 0, 0x10, 0x30, 0x20, 0x30};

        const uint32_t textOffset = 0x400;
        const uint32_t resourceOffset = textOffset + kFileAlignment;
        const uint32_t resourceRaw = AlignUp(resourceSize, kFileAlignment);
        const uint32_t relocationOffset = resourceOffset + resourceRaw;
        // Sized for the whole layout now, since Put and AddSection don't grow the vector.
        Bytes image(relocationOffset + (withRelocations ? kFileAlignment : 0), 0);
        image[0] = 'M';
        image[1] = 'Z';
        Put(image, 60, kPeOffset, 4);
        Put(image, kPeOffset, 0x4550, 4);
        Put(image, kPeOffset + 4, plus ? 0x8664 : 0x14C, 2);
        Put(image, kPeOffset + 6, sectionCount, 2);
        Put(image, kPeOffset + 20, optionalSize, 2);
        Put(image, optional, plus ? 0x20B : 0x10B, 2);
        Put(image, optional + 8, resourceRaw + (withRelocations ? kFileAlignment : 0), 4);
        Put(image, optional + 32, kSectionAlignment, 4);
        Put(image, optional + 36, kFileAlignment, 4);
        // SizeOfImage is the end of the last section rounded up to a page. The 12 bytes of
        // relocations take one page; without them the resources end the image.
        Put(image, optional + 56,
            withRelocations ? relocationRva + kSectionAlignment
                            : AlignUp(kResourceRva + resourceSize, kSectionAlignment),
            4);
        Put(image, optional + 60, textOffset, 4);
        Put(image, optional + 64, 0x1234, 4); // a checksum the builder must replace
        Put(image, optional + 68, 2, 2);
        const uint64_t directories = optional + (plus ? 112 : 96);
        // NumberOfRvaAndSizes takes the four bytes in front of the first directory in either
        // layout.
        Put(image, directories - 4, 16, 4);
        Put(image, directories + 2 * 8, kResourceRva, 4);
        Put(image, directories + 2 * 8 + 4, resourceSize, 4);
        if (withRelocations) {
            Put(image, directories + 5 * 8, relocationRva, 4);
            Put(image, directories + 5 * 8 + 4, relocations.size(), 4);
        }
        AddSection(image, sectionTable, ".text", 0x100, kTextRva, kFileAlignment, textOffset);
        AddSection(image, sectionTable + 40, ".rsrc", resourceSize, kResourceRva, resourceRaw,
                   resourceOffset);
        for (uint32_t i = 0; i < 0x100; ++i) {
            image[textOffset + i] = static_cast<uint8_t>(i * 7);
        }
        std::copy(resourceSection.begin(), resourceSection.end(), image.begin() + resourceOffset);
        if (withRelocations) {
            AddSection(image, sectionTable + 80, ".reloc",
                       static_cast<uint32_t>(relocations.size()), relocationRva, kFileAlignment,
                       relocationOffset);
            std::copy(relocations.begin(), relocations.end(), image.begin() + relocationOffset);
        }
        if (signedFile) {
            // For the certificate table (directory 4) the address is a file offset, not an RVA. It
            // is taken before the resize, so it names the first of the eight added bytes.
            Put(image, directories + 4 * 8, image.size(), 4);
            Put(image, directories + 4 * 8 + 4, 8, 4);
            image.resize(image.size() + 8, 0);
        }
        image.insert(image.end(), overlay.begin(), overlay.end());
        return image;
    }

  private:
    // Fills one 40-byte section header. The name goes without a terminator into a field that is
    // already zero, so it must fit in eight characters. The characteristics say readable
    // initialized data, for .text too.
    static void AddSection(Bytes& image, uint64_t at, const char* name, uint32_t virtualSize,
                           uint32_t rva, uint32_t rawSize, uint32_t rawOffset) {
        for (int i = 0; name[i] != '\0'; ++i) {
            image[at + i] = static_cast<uint8_t>(name[i]);
        }
        Put(image, at + 8, virtualSize, 4);
        Put(image, at + 12, rva, 4);
        Put(image, at + 16, rawSize, 4);
        Put(image, at + 20, rawOffset, 4);
        Put(image, at + 36, 0x40000040, 4);
    }
};

// Gives each test a private folder and turns payload files in it into the pieces that
// BuildStubFromPieces takes. A piece refers to its file by path, so the file must stay until the
// build is done.
class StubBuildTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the pattern must be a writable array; the
        // folder's real path is read back from it.
        char pattern[] = "/tmp/stub-build-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path WriteFile(const std::string& name, const Bytes& bytes) {
        const fs::path path = dir_ / name;
        // The stream is a temporary that closes at the end of this statement, so the bytes are
        // written out before the path is returned. Opening truncates, so a name can be used again.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    // Describes a record as two spans: the head, held in memory, then data.size() bytes from the
    // start of the file. The head gets the same 42 that RecordOf passes, which keeps both forms of
    // a record comparable.
    PayloadPiece Piece(uint16_t id, const std::string& name, const Bytes& data) {
        PayloadPiece piece;
        piece.id = id;
        piece.file = WriteFile(name, data);
        Bytes head;
        EXPECT_TRUE(WritePayloadRecordHead(name, 42, data.size(), head));
        piece.record = {pe::ByteSpan::Held(head), pe::ByteSpan::Of(0, data.size())};
        return piece;
    }

    Bytes Read(const fs::path& path) {
        Bytes bytes;
        const pe::Status read = ReadWholeFile(path, bytes);
        EXPECT_TRUE(read) << read.sentence();
        return bytes;
    }

    // Whether the folder holds no new file an output was written through (their names
    // start with '.').
    bool NoNewFileLeft() const {
        for (const fs::directory_entry& entry : fs::directory_iterator(dir_)) {
            if (entry.path().filename().string()[0] == '.') {
                return false;
            }
        }
        return true;
    }

    fs::path dir_;
};

// Makes the expected record in one call from data in memory, whereas a Piece has its head written
// apart and its data taken from a file. Comparing the two shows that both ways give the same
// bytes.
Bytes RecordOf(const std::string& name, const Bytes& data) {
    Bytes record;
    WritePayloadRecord(name, 42, data.data(), data.size(), record);
    return record;
}

// Takes both layouts through the whole path: build a template, attach three pieces, read the stub
// back from disk, check its headers and resource tree, then build it a second time.
TEST_F(StubBuildTest, AttachesTheRecordsBehindTheTemplatesResources) {
    for (const bool plus : {false, true}) {
        SCOPED_TRACE(plus ? "PE32+" : "PE32");
        TemplateBuilder builder;
        builder.plus = plus;
        const Bytes templateImage = builder.Build();
        const Bytes big(3 * 1024 * 1024 + 5, 0xAB); // more than one copy chunk, odd
        const std::vector<PayloadPiece> pieces = {Piece(1000, "a.txt", {'a', 'b', 'c'}),
                                                  Piece(1001, "big.bin", big),
                                                  Piece(1002, "empty.dat", {})};
        const fs::path out = dir_ / "stub.exe";
        const pe::Status built = BuildStubFromPieces(templateImage, pieces, out);
        ASSERT_TRUE(built) << built.sentence();
        const Bytes stub = Read(out);
        EXPECT_TRUE(NoNewFileLeft());

        pe::PeHeaders headers;
        ASSERT_TRUE(pe::ReadPeHeaders(ImageView{stub.data(), stub.size()}, headers));
        ASSERT_EQ(headers.sections.size(), 3u);
        const pe::SectionHeader& text = headers.sections[0];
        const pe::SectionHeader& resources = headers.sections[1];
        const pe::SectionHeader& relocations = headers.sections[2];
        // The code stays where a loader maps it, its bytes as they were.
        EXPECT_EQ(text.virtualAddress.value, kTextRva);
        EXPECT_TRUE(std::equal(stub.begin() + text.pointerToRawData.value,
                               stub.begin() + text.pointerToRawData.value + 0x100,
                               templateImage.begin() + 0x400));
        // The resources at a page multiple in the file, the relocations behind them.
        EXPECT_EQ(resources.pointerToRawData.value % 4096, 0u);
        EXPECT_EQ(resources.virtualAddress.value, kResourceRva);
        EXPECT_EQ(resources.sizeOfRawData.value % kFileAlignment, 0u);
        // The relocations follow the grown resources: the 3 MiB piece alone moves them by 768
        // pages.
        EXPECT_EQ(relocations.virtualAddress.value,
                  AlignUp(kResourceRva + resources.virtualSize.value, kSectionAlignment));
        EXPECT_EQ(relocations.pointerToRawData.value,
                  resources.pointerToRawData.value + resources.sizeOfRawData.value);
        EXPECT_EQ(headers.Directory(pe::kBaseRelocationDirectory).virtualAddress.value,
                  relocations.virtualAddress.value);
        // Byte 8 is the low byte of the first entry, 0x3010, so the block's entries came along
        // with the section.
        EXPECT_EQ(stub[relocations.pointerToRawData.value + 8], 0x10);
        EXPECT_EQ(headers.sizeOfImage.value, relocations.virtualAddress.value + kSectionAlignment);
        EXPECT_EQ(stub.size(),
                  uint64_t{relocations.pointerToRawData.value} + relocations.sizeOfRawData.value);
        // The template carried 0x1234 here. The field's offset is passed because its four bytes
        // count as zero in the sum.
        EXPECT_EQ(headers.checkSum.value, pe::ComputePeChecksum(stub, headers.checkSum.offset));
        EXPECT_EQ(pe::CheckLoaderRules(headers, stub.size()).rule, pe::LoaderRule::None);

        // Every resource reads back: the template's and then one record per piece.
        const pe::ResourceTree tree =
            pe::ReadResourceTree(ImageView{stub.data(), stub.size()}, headers);
        EXPECT_TRUE(tree.problems.empty());
        std::vector<std::pair<uint16_t, Bytes>> records;
        size_t templateResources = 0;
        for (const pe::Resource& resource : tree.resources) {
            ASSERT_NE(resource.data, nullptr);
            const Bytes data(resource.data, resource.data + resource.size);
            // RCDATA is taken for a payload record, since the template has none. Anything else
            // must equal a template entry in type, name, language and data, and the count after
            // the loop catches one that was lost.
            if (resource.type.Is(pe::kRtRcdata)) {
                EXPECT_TRUE(resource.language.Is(0));
                records.emplace_back(resource.name.id, data);
                continue;
            }
            const auto match = std::find_if(
                builder.resources.begin(), builder.resources.end(), [&](const auto& entry) {
                    return entry.type == resource.type && entry.name == resource.name &&
                           entry.language == resource.language && entry.data == data;
                });
            EXPECT_NE(match, builder.resources.end());
            ++templateResources;
        }
        EXPECT_EQ(templateResources, builder.resources.size());
        ASSERT_EQ(records.size(), 3u);
        EXPECT_EQ(records[0], std::make_pair(uint16_t{1000}, RecordOf("a.txt", {'a', 'b', 'c'})));
        EXPECT_EQ(records[1], std::make_pair(uint16_t{1001}, RecordOf("big.bin", big)));
        EXPECT_EQ(records[2], std::make_pair(uint16_t{1002}, RecordOf("empty.dat", {})));

        // The same inputs give the same bytes.
        const fs::path again = dir_ / "again.exe";
        const pe::Status builtAgain = BuildStubFromPieces(templateImage, pieces, again);
        ASSERT_TRUE(builtAgain) << builtAgain.sentence();
        EXPECT_EQ(Read(again), stub);
    }
}

// With no section behind the resources, both the file and SizeOfImage must end where the resources
// do.
TEST_F(StubBuildTest, ATemplateWithoutRelocationsEndsWithItsResources) {
    TemplateBuilder builder;
    builder.withRelocations = false;
    const fs::path out = dir_ / "stub.exe";
    const pe::Status built =
        BuildStubFromPieces(builder.Build(), {Piece(1000, "a.txt", {'x'})}, out);
    ASSERT_TRUE(built) << built.sentence();
    const Bytes stub = Read(out);
    pe::PeHeaders headers;
    ASSERT_TRUE(pe::ReadPeHeaders(ImageView{stub.data(), stub.size()}, headers));
    const pe::SectionHeader& resources = headers.sections[1];
    EXPECT_EQ(stub.size(),
              uint64_t{resources.pointerToRawData.value} + resources.sizeOfRawData.value);
    EXPECT_EQ(headers.sizeOfImage.value,
              AlignUp(kResourceRva + resources.virtualSize.value, kSectionAlignment));
}

// Each refusal has to give its reason and leave no output. No pieces are passed, so the template
// alone causes it.
TEST_F(StubBuildTest, RefusesTemplatesItCannotAttachTo) {
    const Bytes record = RecordOf("old.txt", {'o'});
    struct Case {
        const char* name;
        TemplateBuilder builder;
        const char* error;
    };
    TemplateBuilder signedTemplate;
    signedTemplate.signedFile = true;
    TemplateBuilder withRecords;
    withRecords.resources.push_back({Id(10), Id(1000), Id(0), record});
    TemplateBuilder withOverlay;
    withOverlay.overlay = {1, 2, 3};
    const Case cases[] = {
        {"signed", signedTemplate, "the template is signed"},
        {"with records", withRecords, "the template holds payload records already"},
        {"with an overlay", withOverlay, "the template has bytes outside its headers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = dir_ / "stub.exe";
        const pe::Status built = BuildStubFromPieces(c.builder.Build(), {}, out);
        EXPECT_FALSE(built);
        EXPECT_NE(built.sentence().find(c.error), std::string::npos) << built.sentence();
        EXPECT_FALSE(fs::exists(out));
    }
    // Two bytes hold the MZ mark but end long before offset 60, where the PE header's position is
    // stored.
    const pe::Status built = BuildStubFromPieces(Bytes{'M', 'Z'}, {}, dir_ / "stub.exe");
    EXPECT_FALSE(built);
    EXPECT_NE(built.sentence().find("not a PE32 or PE32+ image"), std::string::npos)
        << built.sentence();
}

// The file has 4 bytes while the span claims 2 and then 9, so a source that grew and one that
// shrank are both covered. The file the output is written through must be gone after the failure.
TEST_F(StubBuildTest, ASourceThatChangedItsSizeLeavesNoFile) {
    TemplateBuilder builder;
    const fs::path out = dir_ / "stub.exe";
    for (const uint64_t claimed : {uint64_t{2}, uint64_t{9}}) {
        PayloadPiece piece = Piece(1000, "a.txt", {'a', 'b', 'c', 'd'});
        // Piece puts the file's span last, so back() is the data; the head was still written for 4
        // bytes.
        piece.record.back().length = claimed;
        const pe::Status built = BuildStubFromPieces(builder.Build(), {piece}, out);
        EXPECT_FALSE(built);
        EXPECT_NE(built.sentence().find("changed its size"), std::string::npos) << built.sentence();
        EXPECT_TRUE(NoNewFileLeft());
    }
}

TEST(ChecksumAccumulator, AgreesWithTheChecksumOfTheWholeImage) {
    // Pieces of every parity, against the field summed word by word with end-around carry.
    Bytes image(600001); // past the fold of the eight-byte steps, odd
    for (size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<uint8_t>(i * 31 + 7);
    }
    // 0x80 + 24 + 64, the place of CheckSum in either layout when the PE header is at 0x80.
    const size_t field = 0xD8;
    uint32_t expected = 0;
    for (size_t i = 0; i < image.size(); i += 2) {
        // The field's bytes and the one past the odd end read as zero, so the last word is
        // image[600000] with a high byte of 0.
        const auto at = [&](size_t k) -> uint32_t {
            return k >= image.size() || (k >= field && k < field + 4) ? 0 : image[k];
        };
        expected += at(i) | (at(i + 1) << 8);
        // Folding after each word keeps the sum within 16 bits: 0xFFFF + 0xFFFF = 0x1FFFE folds to
        // 0xFFFF. The length is added once after the loop and isn't folded in.
        expected = (expected & 0xFFFF) + (expected >> 16);
    }
    expected = (expected & 0xFFFF) + (expected >> 16) + static_cast<uint32_t>(image.size());
    EXPECT_EQ(pe::ComputePeChecksum(image, field), expected);
    for (const size_t step : {size_t{1}, size_t{3}, size_t{4096}, size_t{300000}}) {
        // The accumulator isn't told where the field is, so the four bytes must be zeroed before
        // they are added.
        Bytes zeroed = image;
        std::fill_n(zeroed.begin() + field, 4, 0);
        pe::ChecksumAccumulator checksum;
        for (size_t at = 0; at < zeroed.size(); at += step) {
            // In pieces of 1 or 3 bytes some start at an odd offset, where the first byte is the
            // high half of a word the piece before began. Pieces of 300000 leave one last byte by
            // itself.
            checksum.Add(zeroed.data() + at, std::min(step, zeroed.size() - at));
        }
        EXPECT_EQ(checksum.Finish(), expected) << "pieces of " << step;
    }
    // Bytes summed as zeros and added later where they lie, at either parity.
    for (const size_t patched : {size_t{0x1000}, size_t{0x1001}, image.size() - 3}) {
        Bytes zeroed = image;
        std::fill_n(zeroed.begin() + field, 4, 0);
        std::fill_n(zeroed.begin() + patched, 3, 0);
        pe::ChecksumAccumulator checksum;
        checksum.Add(zeroed.data(), zeroed.size());
        // The position's parity decides which half of a word a byte adds to. AddAt must not count
        // the length again, as Add has counted all 600001 bytes, zeros included. The last
        // position, 599998, reaches the lone final byte.
        checksum.AddAt(patched, image.data() + patched, 3);
        EXPECT_EQ(checksum.Finish(), expected) << "patched at " << patched;
    }
}

} // namespace

// Templates a linker could make that the stub's layout must still get right: the
// relocations' SizeOfImage taken from their raw size, their raw data in front of the
// resources in the file. And one it must refuse: a directory in the relocations' section,
// which moves.
TEST_F(StubBuildTest, LaysOutOddTemplatesByTheLoadersRules) {
    struct Case {
        const char* name;
        void (*bend)(Bytes& image);
        const char* error; // null: built
    };
    // Offsets for PE32, the builder's default: directories at 0xF8, section headers at 0x178. They
    // would not fit a template with plus set.
    constexpr uint64_t kDirectories = kPeOffset + 24 + 96;
    constexpr uint64_t kSections = kDirectories + 16 * 8;
    const Case cases[] = {
        {"relocations with a VirtualSize of 0",
         [](Bytes& image) { Put(image, kSections + 80 + 8, 0, 4); }, nullptr},
        {"the relocations' raw data in front of the resources",
         [](Bytes& image) {
             // Swaps the two raw blocks: .reloc takes 0x600 and .rsrc moves to 0x800. The
             // relocations are copied out before the erase that drops them. The RVAs stay, so file
             // order and memory order now differ.
             const uint32_t resourceAt = pe::ReadLe32(image, kSections + 40 + 20);
             const uint32_t resourceSize = pe::ReadLe32(image, kSections + 40 + 16);
             const Bytes relocations(image.end() - kFileAlignment, image.end());
             image.erase(image.end() - kFileAlignment, image.end());
             image.insert(image.begin() + resourceAt, relocations.begin(), relocations.end());
             Put(image, kSections + 80 + 20, resourceAt, 4);
             Put(image, kSections + 40 + 20, resourceAt + kFileAlignment, 4);
             EXPECT_EQ(image.size(), resourceAt + kFileAlignment + resourceSize);
         },
         nullptr},
        {"the import address table in the relocations' section",
         [](Bytes& image) {
             // Directory 12 gets the RVA of .reloc plus 4 and a size of 4, so it lies wholly
             // inside that section.
             Put(image, kDirectories + 12 * 8, pe::ReadLe32(image, kSections + 80 + 12) + 4, 4);
             Put(image, kDirectories + 12 * 8 + 4, 4, 4);
         },
         "data directory 12 points into section \".reloc\", which must move"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes templateImage = TemplateBuilder().Build();
        c.bend(templateImage);
        // A name for each case, so a stub built earlier can't disturb the check that nothing was
        // written.
        const fs::path out = dir_ / (std::string(c.name) + ".exe");
        // A record of two pages makes the relocations move.
        const pe::Status built = BuildStubFromPieces(
            templateImage, {Piece(1000, "a.txt", Bytes(2 * kSectionAlignment, 'x'))}, out);
        if (c.error != nullptr) {
            EXPECT_FALSE(built);
            EXPECT_NE(built.sentence().find(c.error), std::string::npos) << built.sentence();
            EXPECT_FALSE(fs::exists(out));
            continue;
        }
        ASSERT_TRUE(built) << built.sentence();
        const Bytes stub = Read(out);
        pe::PeHeaders headers;
        ASSERT_TRUE(pe::ReadPeHeaders(ImageView{stub.data(), stub.size()}, headers));
        const pe::LoaderProblem problem = pe::CheckLoaderRules(headers, stub.size());
        EXPECT_EQ(problem.rule, pe::LoaderRule::None) << pe::DescribeLoaderProblem(problem);
        const pe::SectionHeader& relocations = headers.sections[2];
        // One page in both built cases: where VirtualSize is 0, the raw size of 0x200 counts and
        // still rounds up to a page.
        EXPECT_EQ(headers.sizeOfImage.value, relocations.virtualAddress.value + kSectionAlignment);
        EXPECT_EQ(Bytes(stub.begin() + relocations.pointerToRawData.value,
                        stub.begin() + relocations.pointerToRawData.value + 12),
                  (Bytes{0x00, 0x10, 0, 0, 12, 0, 0, 0, 0x10, 0x30, 0x20, 0x30}));
        EXPECT_TRUE(
            pe::ReadResourceTree(ImageView{stub.data(), stub.size()}, headers).problems.empty());
    }
}

} // namespace stubtool
