// Moving the resource section to a page multiple in the file, on small hand-made images laid
// out as the linker lays out the stub: headers of 0x400 bytes, raw data back to back at a
// file alignment of 0x200, sections a page apart in memory, the resources in the last but one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pe/pe_align.h"
#include "pe/pe_checksum.h"
#include "stubtool/commands/commands.h"

namespace {

using pe::AlignResourceSection;
using pe::Fault;
using pe::kPageSize;
using Bytes = std::vector<uint8_t>;

constexpr size_t kPeOffset = 0x80;
constexpr size_t kOptionalHeader = kPeOffset + 24;
constexpr uint32_t kFileAlignment = 0x200;
constexpr uint32_t kCode = 0x60000020; // code, executable, readable
constexpr uint32_t kData = 0xC0000040; // initialised data, readable, writable

struct SectionSpec {
    std::string name;
    uint32_t virtualSize;
    uint32_t rawSize;
    uint32_t characteristics = kData;
};

// The fields of one section header as they stand in an image.
struct SectionFields {
    uint32_t virtualSize;
    uint32_t virtualAddress;
    uint32_t rawSize;
    uint32_t rawOffset;
};

void PutLe(Bytes& image, size_t at, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) {
        image[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

size_t AlignedUp(size_t offset) {
    return (offset + kFileAlignment - 1) / kFileAlignment * kFileAlignment;
}

uint32_t GetLe(const Bytes& image, size_t at, size_t width = 4) {
    uint32_t value = 0;
    for (size_t i = width; i-- > 0;) {
        value = value << 8 | image[at + i];
    }
    return value;
}

struct ImageSpec {
    bool plus = false;
    std::vector<SectionSpec> sections;
    std::string resourceSection = ".rsrc";
    uint32_t sectionAlignment = 0x1000;
    bool checksum = true;

    size_t DirectoryOffset(uint32_t index) const {
        return kOptionalHeader + (plus ? 112 : 96) + 8 * index;
    }
    size_t SectionTable() const { return kOptionalHeader + (plus ? 240 : 224); }
    size_t SectionHeader(size_t index) const { return SectionTable() + 40 * index; }

    // Raw data of section i is filled with the byte i + 1, so a move shows.
    Bytes Build() const {
        Bytes image(0x400, 0);
        image[0] = 'M';
        image[1] = 'Z';
        PutLe(image, 60, kPeOffset, 4);
        PutLe(image, kPeOffset, 0x4550, 4);
        PutLe(image, kPeOffset + 4, plus ? 0x8664 : 0x14C, 2);
        PutLe(image, kPeOffset + 6, sections.size(), 2);
        PutLe(image, kPeOffset + 20, plus ? 240 : 224, 2);
        PutLe(image, kOptionalHeader, plus ? 0x20B : 0x10B, 2);
        PutLe(image, kOptionalHeader + 32, sectionAlignment, 4);
        PutLe(image, kOptionalHeader + 36, kFileAlignment, 4);
        PutLe(image, kOptionalHeader + 60, 0x400, 4); // SizeOfHeaders
        PutLe(image, DirectoryOffset(0) - 4, 16, 4);  // NumberOfRvaAndSizes
        uint32_t address = sectionAlignment;
        uint32_t codeSize = 0;
        uint32_t dataSize = 0;
        for (size_t i = 0; i < sections.size(); ++i) {
            const SectionSpec& spec = sections[i];
            const size_t header = SectionHeader(i);
            std::copy(spec.name.begin(), spec.name.end(), image.begin() + header);
            PutLe(image, header + 8, spec.virtualSize, 4);
            PutLe(image, header + 12, address, 4);
            PutLe(image, header + 16, spec.rawSize, 4);
            PutLe(image, header + 20, spec.rawSize != 0 ? image.size() : 0, 4);
            PutLe(image, header + 36, spec.characteristics, 4);
            image.insert(image.end(), spec.rawSize, static_cast<uint8_t>(i + 1));
            image.resize(AlignedUp(image.size())); // as the linker leaves a short raw size
            (spec.characteristics == kCode ? codeSize : dataSize) += spec.rawSize;
            if (spec.name == resourceSection) {
                PutLe(image, DirectoryOffset(2), address, 4);
                PutLe(image, DirectoryOffset(2) + 4, spec.virtualSize, 4);
            }
            address += (std::max(spec.virtualSize, 1u) + sectionAlignment - 1) / sectionAlignment *
                       sectionAlignment;
        }
        PutLe(image, kOptionalHeader + 4, codeSize, 4);
        PutLe(image, kOptionalHeader + 8, dataSize, 4);
        PutLe(image, kOptionalHeader + 56, address, 4); // SizeOfImage
        if (checksum) {
            PutLe(image, kOptionalHeader + 64, pe::ComputePeChecksum(image, kOptionalHeader + 64),
                  4);
        }
        return image;
    }

    SectionFields Fields(const Bytes& image, size_t index) const {
        const size_t header = SectionHeader(index);
        return {GetLe(image, header + 8), GetLe(image, header + 12), GetLe(image, header + 16),
                GetLe(image, header + 20)};
    }

    size_t IndexOf(const std::string& name) const {
        for (size_t i = 0; i < sections.size(); ++i) {
            if (sections[i].name == name) {
                return i;
            }
        }
        return sections.size();
    }
};

ImageSpec Laid(std::vector<SectionSpec> sections, bool plus = false) {
    ImageSpec spec;
    spec.plus = plus;
    spec.sections = std::move(sections);
    return spec;
}

// The stub as the linker makes it: .rsrc at 0x2C00, 0x400 short of a page multiple.
std::vector<SectionSpec> StubSections() {
    return {{".text", 0x1AA4, 0x1C00, kCode}, {".data", 0x34, 0x200},
            {".rdata", 0x350, 0x400},         {".bss", 0x80, 0},
            {".idata", 0x528, 0x600},         {".rsrc", 0x5A20, 0x5C00},
            {".reloc", 0x144, 0x200}};
}

struct AlignCase {
    const char* what;
    ImageSpec spec;
    // How much raw data each named section gains, and the headers ("headers").
    std::vector<std::pair<std::string, uint32_t>> growth;
};

uint32_t GrowthOf(const AlignCase& c, const std::string& name) {
    for (const auto& entry : c.growth) {
        if (entry.first == name) {
            return entry.second;
        }
    }
    return 0;
}

std::vector<AlignCase> AlignCases() {
    std::vector<AlignCase> cases;
    cases.push_back(
        {"the section in front takes the padding", Laid(StubSections()), {{".idata", 0x400}}});
    cases.push_back({"PE32+", Laid(StubSections(), true), {{".idata", 0x400}}});
    // .idata fills its page, so the padding goes further forward, past the empty .bss.
    ImageSpec full = Laid(StubSections());
    full.sections[4] = {".idata", 0xE00, 0x1000};
    cases.push_back({"a full section is passed over", full, {{".rdata", 0xA00}}});
    // Every section fills its memory: only the headers, up to the first section, have room.
    ImageSpec packed = Laid({{".text", 0x1000, 0x1000, kCode}, {".rsrc", 0x300, 0x400}});
    cases.push_back({"the headers take the padding", packed, {{"headers", 0xC00}}});
    // .data has room for 0x200 of the 0x600 needed, .text for the rest.
    ImageSpec split =
        Laid({{".text", 0x1A00, 0x1800, kCode}, {".data", 0xE00, 0xE00}, {".rsrc", 0x300, 0x400}});
    cases.push_back(
        {"two sections share the padding", split, {{".data", 0x200}, {".text", 0x400}}});
    // The sections have 0x200 of room in all, which leaves 0xC00 to the headers.
    ImageSpec tight = Laid({{".text", 0xE00, 0xE00, kCode}, {".rsrc", 0x300, 0x400}});
    cases.push_back({"a section and the headers share the padding",
                     tight,
                     {{".text", 0x200}, {"headers", 0xC00}}});
    // Raw sizes short of the file alignment, as the linker leaves them when it merges
    // resource files: the grown section takes in the bytes up to the alignment too.
    ImageSpec shortRaw = Laid(StubSections());
    shortRaw.sections[4] = {".idata", 0x528, 0x528};
    shortRaw.sections[5] = {".rsrc", 0x5A20, 0x5A20};
    cases.push_back(
        {"raw sizes short of the file alignment", shortRaw, {{".idata", 0x4D8}, {".rsrc", 0x1E0}}});
    ImageSpec unsummed = Laid(StubSections());
    unsummed.checksum = false;
    cases.push_back({"a checksum of 0 stays 0", unsummed, {{".idata", 0x400}}});
    return cases;
}

TEST(SectionAlign, PutsTheResourceSectionAtAPageMultipleAndKeepsTheImage) {
    for (const AlignCase& c : AlignCases()) {
        SCOPED_TRACE(c.what);
        const ImageSpec& spec = c.spec;
        const Bytes original = spec.Build();
        Bytes image = original;
        ASSERT_TRUE(AlignResourceSection(image).ok());

        const size_t resource = spec.IndexOf(spec.resourceSection);
        EXPECT_EQ(spec.Fields(image, resource).rawOffset % kPageSize, 0u);
        const uint32_t padding =
            (kPageSize - spec.Fields(original, resource).rawOffset % kPageSize) % kPageSize;
        EXPECT_EQ(image.size(), original.size() + padding);
        EXPECT_EQ(GetLe(image, kOptionalHeader + 60), 0x400 + GrowthOf(c, "headers"));
        EXPECT_EQ(GetLe(image, kOptionalHeader + 56), GetLe(original, kOptionalHeader + 56));

        // Raw data back to back behind the headers, each section's own bytes first and zeros
        // after them, within the memory the section occupies; addresses unchanged.
        size_t end = GetLe(image, kOptionalHeader + 60);
        uint32_t codeSize = 0;
        uint32_t dataSize = 0;
        for (size_t i = 0; i < spec.sections.size(); ++i) {
            SCOPED_TRACE(spec.sections[i].name);
            const SectionFields before = spec.Fields(original, i);
            const SectionFields after = spec.Fields(image, i);
            EXPECT_EQ(after.virtualAddress, before.virtualAddress);
            EXPECT_EQ(after.virtualSize, before.virtualSize);
            EXPECT_EQ(after.rawSize, before.rawSize + GrowthOf(c, spec.sections[i].name));
            (spec.sections[i].characteristics == kCode ? codeSize : dataSize) += after.rawSize;
            if (after.rawSize == 0) {
                continue;
            }
            EXPECT_EQ(after.rawOffset, end);
            EXPECT_LE(after.rawSize, (before.virtualSize + 0xFFF) / 0x1000 * 0x1000);
            for (uint32_t at = 0; at < after.rawSize; ++at) {
                const uint8_t expected = at < before.rawSize ? static_cast<uint8_t>(i + 1) : 0;
                ASSERT_EQ(image[after.rawOffset + at], expected) << "at " << at;
            }
            end = AlignedUp(after.rawOffset + after.rawSize);
        }
        EXPECT_EQ(GetLe(image, kOptionalHeader + 4), codeSize);
        EXPECT_EQ(GetLe(image, kOptionalHeader + 8), dataSize);
        EXPECT_EQ(end, image.size());
        const uint32_t checksum = GetLe(image, kOptionalHeader + 64);
        EXPECT_EQ(checksum, spec.checksum ? pe::ComputePeChecksum(image, kOptionalHeader + 64) : 0);

        Bytes again = image;
        EXPECT_TRUE(AlignResourceSection(again).ok());
        EXPECT_EQ(again, image) << "aligning an aligned image changed it";
    }
}

// What the loader maps though the layout is not exact: aligned, with the field brought to
// what the layout gives and every section's bytes and address kept.
TEST(SectionAlign, TakesWhatTheLoaderMapsAndNormalisesIt) {
    const ImageSpec stub = Laid(StubSections());
    const Bytes built = stub.Build();
    const uint32_t sectionsEnd = GetLe(built, kOptionalHeader + 56);
    // Two sections, so that the section table ends below 0x200.
    const ImageSpec twoSections = Laid({{".text", 0x1A00, 0x1800, kCode}, {".rsrc", 0x300, 0x400}});
    const struct {
        const char* what;
        const ImageSpec& spec;
        uint32_t sizeOfImage; // 0: as built
        bool headersShort;    // SizeOfHeaders 0x200, the first raw data at 0x400
    } cases[] = {
        {"SizeOfImage a page past the sections' end", stub, sectionsEnd + 0x1000, false},
        {"SizeOfImage off the section alignment, past the end", stub, sectionsEnd + 0x10, false},
        {"SizeOfImage short of the end, rounded up to it", stub, sectionsEnd - 0x800, false},
        {"SizeOfHeaders short of the first section's raw data", twoSections, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes image = c.spec.Build();
        if (c.sizeOfImage != 0) {
            PutLe(image, kOptionalHeader + 56, c.sizeOfImage, 4);
        }
        if (c.headersShort) {
            PutLe(image, kOptionalHeader + 60, 0x200, 4);
            image[0x300] = 0xAB; // a byte the loader maps with the headers
        }
        const Bytes original = image;
        const pe::Status aligned = AlignResourceSection(image);
        ASSERT_TRUE(aligned) << aligned.sentence();
        EXPECT_EQ(GetLe(image, kOptionalHeader + 56), GetLe(c.spec.Build(), kOptionalHeader + 56));
        EXPECT_EQ(GetLe(image, kOptionalHeader + 60) % kFileAlignment, 0u);
        EXPECT_EQ(image[0x300], original[0x300]);
        for (size_t i = 0; i < c.spec.sections.size(); ++i) {
            const SectionFields before = c.spec.Fields(original, i);
            const SectionFields after = c.spec.Fields(image, i);
            EXPECT_EQ(after.virtualAddress, before.virtualAddress);
            EXPECT_TRUE(std::equal(original.begin() + before.rawOffset,
                                   original.begin() + before.rawOffset + before.rawSize,
                                   image.begin() + after.rawOffset));
        }
        EXPECT_EQ(GetLe(image, kOptionalHeader + 64),
                  pe::ComputePeChecksum(image, kOptionalHeader + 64));
    }
    // One the loader refuses stays refused.
    Bytes short_ = built;
    PutLe(short_, kOptionalHeader + 56, sectionsEnd - 0x1000, 4);
    EXPECT_EQ(AlignResourceSection(short_).fault(), Fault::BreaksLoaderRules);
}

struct RefusalCase {
    const char* what;
    ImageSpec spec;
    void (*bend)(const ImageSpec&, Bytes&);
    Fault fault;
};

std::vector<RefusalCase> RefusalCases() {
    const ImageSpec stub = Laid(StubSections());
    ImageSpec pageless = stub;
    pageless.sectionAlignment = 0x200;
    ImageSpec noResources = stub;
    noResources.resourceSection = ".none";
    // Nothing in front of .rsrc has room, and the headers reach the first section.
    ImageSpec cramped = Laid({{".text", 0x1000, 0x1000, kCode}, {".rsrc", 0x300, 0x400}});
    return {
        {"not an image", stub, [](const ImageSpec&, Bytes& image) { image[0] = 'X'; },
         Fault::NotPeImage},
        {"a truncated section table", stub,
         [](const ImageSpec& s, Bytes& image) { image.resize(s.SectionHeader(3)); },
         Fault::NotPeImage},
        {"a certificate table", stub,
         [](const ImageSpec& s, Bytes& image) {
             PutLe(image, s.DirectoryOffset(4), image.size(), 4);
             PutLe(image, s.DirectoryOffset(4) + 4, 8, 4);
         },
         Fault::LocatedByOffset},
        {"a debug directory", stub,
         [](const ImageSpec& s, Bytes& image) {
             PutLe(image, s.DirectoryOffset(6), 0x2000, 4);
             PutLe(image, s.DirectoryOffset(6) + 4, 28, 4);
         },
         Fault::LocatedByOffset},
        {"COFF symbols", stub,
         [](const ImageSpec&, Bytes& image) { PutLe(image, kPeOffset + 12, image.size(), 4); },
         Fault::LocatedByOffset},
        {"section relocations", stub,
         [](const ImageSpec& s, Bytes& image) { PutLe(image, s.SectionHeader(0) + 24, 0x400, 4); },
         Fault::LocatedByOffset},
        {"no resource directory", noResources, [](const ImageSpec&, Bytes&) {},
         Fault::NoResourceSection},
        {"sections less than a page apart", pageless, [](const ImageSpec&, Bytes&) {},
         Fault::NotPageAligned},
        {"raw data past the end", stub,
         [](const ImageSpec&, Bytes& image) { image.resize(image.size() - 0x200); },
         Fault::BadLayout},
        {"overlapping raw data", stub,
         [](const ImageSpec& s, Bytes& image) { PutLe(image, s.SectionHeader(1) + 20, 0x1E00, 4); },
         Fault::BadLayout},
        {"SizeOfHeaders short of the section table", stub,
         [](const ImageSpec&, Bytes& image) { PutLe(image, kOptionalHeader + 60, 0, 4); },
         Fault::BadLayout},
        {"raw data off the file alignment", stub,
         [](const ImageSpec& s, Bytes& image) { PutLe(image, s.SectionHeader(2) + 20, 0x2210, 4); },
         Fault::BadLayout},
        {"bytes behind the last section", stub,
         [](const ImageSpec&, Bytes& image) { image.insert(image.end(), 0x30, 0xEE); },
         Fault::BadLayout},
        {"a data directory outside every section", stub,
         [](const ImageSpec& s, Bytes& image) {
             PutLe(image, s.DirectoryOffset(1), 0x40000, 4);
             PutLe(image, s.DirectoryOffset(1) + 4, 0x28, 4);
         },
         Fault::BreaksLoaderRules},
        {"a gap in memory between two sections", stub,
         [](const ImageSpec& s, Bytes& image) {
             PutLe(image, s.SectionHeader(6) + 12, 0x20000, 4);
         },
         Fault::BreaksLoaderRules},
        {"no room in front", cramped,
         [](const ImageSpec& s, Bytes& image) {
             PutLe(image, s.SectionHeader(0) + 12, 0x400, 4); // .text right behind the headers
         },
         Fault::NoRoom},
    };
}

TEST(SectionAlign, RefusesWhatItCannotMoveSafelyAndLeavesTheFile) {
    for (const RefusalCase& c : RefusalCases()) {
        SCOPED_TRACE(c.what);
        Bytes image = c.spec.Build();
        c.bend(c.spec, image);
        const Bytes before = image;
        const pe::Status aligned = AlignResourceSection(image);
        const std::string& reason = aligned.sentence();
        EXPECT_EQ(aligned.fault(), c.fault);
        EXPECT_EQ(image, before);
        // One sentence about the file, no part of it said twice.
        EXPECT_EQ(reason.rfind("the ", 0), 0u) << reason;
        EXPECT_EQ(reason.find("PE32+ image"), reason.rfind("PE32+ image")) << reason;
    }
}

Bytes ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

struct CommandCase {
    std::vector<std::string> arguments; // "IN" and "OUT" stand for the files of the case
    Bytes input;
    int exitCode;
    const char* message; // what stderr must hold
};

// The command as the build runs it (OUT the same as FILE) and as a release engineer may.
TEST(SectionAlign, CommandWritesTheAlignedFileOrSaysWhyNot) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("section_align_test." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    Bytes aligned = Laid(StubSections()).Build();
    ASSERT_TRUE(AlignResourceSection(aligned).ok());
    const Bytes stub = Laid(StubSections()).Build();
    const std::vector<CommandCase> cases = {
        {{"IN", "-o", "OUT"}, stub, 0, ""},
        {{"IN", "-o", "IN"}, stub, 0, ""},
        {{"IN", "-o", "OUT"}, Bytes(100, 'x'), 1, "cannot align"},
        {{"missing.exe", "-o", "OUT"}, stub, 1, "cannot read missing.exe"},
        {{"IN", "-o", "no-such-dir/out.exe"}, stub, 1, "cannot write no-such-dir/out.exe"},
        {{"IN"}, stub, 2, "usage: stubtool align"},
        {{"IN", "OUT"}, stub, 2, "usage: stubtool align"},
        {{"IN", "-x", "OUT"}, stub, 2, "usage: stubtool align"},
        {{"IN", "-o", "OUT", "extra"}, stub, 2, "usage: stubtool align"},
    };
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    for (const CommandCase& c : cases) {
        std::string line;
        std::vector<std::string> words;
        for (const std::string& word : c.arguments) {
            words.push_back(word == "IN" ? "in.exe" : word == "OUT" ? "out.exe" : word);
            line += " " + words.back();
        }
        SCOPED_TRACE("stubtool align" + line);
        std::filesystem::remove("out.exe");
        WriteFile("in.exe", c.input);
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        testing::internal::CaptureStderr();
        const int exitCode = stubtool::RunAlignCommand(static_cast<int>(argv.size()), argv.data());
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(exitCode, c.exitCode);
        EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
        if (c.exitCode == 0) {
            EXPECT_EQ(ReadFile(words[2]), aligned);
        } else {
            EXPECT_EQ(ReadFile("in.exe"), c.input);
            EXPECT_FALSE(std::filesystem::exists("out.exe"));
        }
    }
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(dir);
}

// Onto FILE itself the aligned file replaces FILE in one step: a second name of the old file
// keeps the old bytes (a truncating write would change them too), and nothing is left beside.
TEST(SectionAlign, CommandOntoItsInputReplacesTheFileWhole) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("section_align_replace." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const Bytes stub = Laid(StubSections()).Build();
    Bytes aligned = stub;
    ASSERT_TRUE(AlignResourceSection(aligned).ok());
    const std::string input = (dir / "in.exe").string();
    WriteFile(input, stub);
    std::filesystem::create_hard_link(input, dir / "old.exe");
    std::string in = input;
    std::string option = "-o";
    std::string out = input;
    char* argv[] = {in.data(), option.data(), out.data()};
    EXPECT_EQ(stubtool::RunAlignCommand(3, argv), 0);
    EXPECT_EQ(ReadFile(input), aligned);
    EXPECT_EQ(ReadFile((dir / "old.exe").string()), stub);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                            std::filesystem::directory_iterator()),
              2);
    std::filesystem::remove_all(dir);
}

} // namespace
