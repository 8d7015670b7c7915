// The PE library: header fields with the offsets a writer patches, and the resource writer's
// layout as the loader requires it, read back through the library's own reader.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pe/pe_bytes.h"
#include "pe/pe_headers.h"
#include "pe/pe_resources.h"
#include "tests/support/pe_resource_image.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A pointer to the static function, so that Id(10) below reads as a numbered key; Named does the
// same for UTF-16 names.
constexpr auto Id = &pe::ResourceKey::Number;

constexpr auto Named = &pe::ResourceKey::Name;

// Language 1033 stands for "any language" in these tests; cases about the language level pass
// their own.
pe::ResourceEntry Entry(pe::ResourceKey type, pe::ResourceKey name, Bytes data,
                        pe::ResourceKey language = Id(1033)) {
    return pe::ResourceEntry{std::move(type), std::move(name), std::move(language),
                             std::move(data)};
}

// Borrows the bytes: the vector must outlive the view and must not be resized while it is in use.
ImageView ViewOf(const Bytes& bytes) {
    return ImageView{bytes.data(), bytes.size()};
}

// The section holds image addresses computed from `rva`, so it reads back correctly only in an
// image that places it at the same address.
Bytes Build(const std::vector<pe::ResourceEntry>& entries, uint32_t rva) {
    Bytes section;
    const pe::Status built = pe::BuildResourceSection(entries, rva, section);
    EXPECT_TRUE(built) << built.sentence();
    return section;
}

// Each field read back where the headers say it stands: patching that offset changes it.
TEST(PeHeaders, FieldsComeWithTheOffsetsThatHoldThem) {
    // Both kinds are needed because their optional headers are laid out differently: the data
    // directories start at byte 96 in PE32 and at 112 in PE32+, so an offset right for one can be
    // wrong for the other.
    for (bool plus : {false, true}) {
        SCOPED_TRACE(plus ? "PE32+" : "PE32");
        Bytes image = petest::ImageWithResources(Build({Entry(Id(10), Id(1), {1, 2, 3})}, 0x1000),
                                                 0x1000, plus);
        pe::PeHeaders headers;
        const pe::Status read = pe::ReadPeHeaders(ViewOf(image), headers);
        ASSERT_TRUE(read) << read.sentence();
        EXPECT_EQ(headers.kind, plus ? pe::PeKind::Pe32Plus : pe::PeKind::Pe32);
        EXPECT_EQ(headers.imageBase.value, plus ? 0x140000000u : 0x400000u);
        ASSERT_EQ(headers.sections.size(), 1u);
        EXPECT_EQ(headers.sections[0].name, ".rsrc");
        ASSERT_EQ(headers.directories.size(), 16u);
        // A choice from the optional header, the data directories and the section table, each of
        // which is found in its own way.
        pe::Field* fields[] = {&headers.checkSum,
                               &headers.sizeOfImage,
                               &headers.fileAlignment,
                               &headers.subsystem,
                               &headers.directories[4].size,
                               &headers.sections[0].pointerToRawData};
        for (pe::Field* field : fields) {
            const uint32_t value = field->value;
            const uint64_t offset = field->offset;
            Bytes patched = image;
            // Flips two bits of the lowest byte, as fields are little-endian, so the value changes
            // whatever it was. Each round starts from a fresh copy, so only one field is altered
            // at a time.
            patched[offset] ^= 0x11;
            pe::PeHeaders again;
            const pe::Status readAgain = pe::ReadPeHeaders(ViewOf(patched), again);
            ASSERT_TRUE(readAgain) << readAgain.sentence();
            // The sums stand in for comparing field by field. With one field changed by 15 or 17
            // either way they must differ; an offset that pointed at none of these fields would
            // leave them equal.
            EXPECT_NE(again.checkSum.value + again.sizeOfImage.value + again.fileAlignment.value +
                          again.subsystem.value + again.directories[4].size.value +
                          again.sections[0].pointerToRawData.value,
                      headers.checkSum.value + headers.sizeOfImage.value +
                          headers.fileAlignment.value + headers.subsystem.value +
                          headers.directories[4].size.value +
                          headers.sections[0].pointerToRawData.value)
                << "offset " << offset << " of the value " << value;
        }
    }
}

TEST(PeHeaders, RefusesWhatIsNoImage) {
    const Bytes good = petest::ImageWithResources({}, 0x1000, false);
    // Each case spoils one byte of a good image. Setting the high byte of the section count to
    // 0x40 claims at least 16,384 sections of 40 bytes, far more than the file holds; 0x10 as the
    // low byte of the optional header's size leaves it too short for its fields.
    struct Case {
        const char* what;
        size_t at;
        uint8_t value;
        std::string error;
    } cases[] = {
        {"no MZ", 0, 'X', "no MZ header"},
        {"no PE signature", petest::kPeOffset + 1, 'X',
         "no PE signature at the offset the MZ header gives"},
        {"unknown magic", petest::kPeOffset + 24, 0x07,
         "the optional header is neither PE32 nor PE32+ (magic 0x0107)"},
        {"optional header too small", petest::kPeOffset + 20, 0x10,
         "the optional header does not lie within the file"},
        {"section table past the end", petest::kPeOffset + 7, 0x40,
         "the section table does not lie within the file"},
    };
    for (const Case& c : cases) {
        Bytes image = good;
        image[c.at] = c.value;
        pe::PeHeaders headers;
        const pe::Status read = pe::ReadPeHeaders(ViewOf(image), headers);
        EXPECT_EQ(read.fault(), pe::Fault::NotPeImage) << c.what;
        // The exact sentence shows that the intended check refused the image and not an earlier or
        // later one.
        EXPECT_EQ(read.sentence(), c.error) << c.what;
    }
}

// Holds its data as a copy, because the resources read point into an image that ends with
// ReadBack.
struct ReadEntry {
    pe::ResourceKey type;
    pe::ResourceKey name;
    pe::ResourceKey language;
    std::string data;
    bool operator==(const ReadEntry& other) const {
        return type == other.type && name == other.name && language == other.language &&
               data == other.data;
    }
};

// Wraps the section in an image, reads it with the library and keeps the reader's order, so that
// comparing the result also checks the order of the tables.
std::vector<ReadEntry> ReadBack(const Bytes& section, uint32_t rva, bool plus = false) {
    const Bytes image = petest::ImageWithResources(section, rva, plus);
    pe::PeHeaders headers;
    const pe::Status read = pe::ReadPeHeaders(ViewOf(image), headers);
    EXPECT_TRUE(read) << read.sentence();
    const pe::ResourceTree tree = pe::ReadResourceTree(ViewOf(image), headers);
    EXPECT_TRUE(tree.problems.empty());
    std::vector<ReadEntry> entries;
    for (const pe::Resource& resource : tree.resources) {
        // Taking off the headers' kFileAlignment bytes leaves the offset within the section, which
        // must be a multiple of 8.
        EXPECT_EQ((resource.data - image.data() - petest::kFileAlignment) % 8, 0);
        entries.push_back({resource.type, resource.name, resource.language,
                           std::string(resource.data, resource.data + resource.size)});
    }
    return entries;
}

// Names first in upper-cased order, then numbers ascending, at every level, whatever the
// order given; the root table's counts and first name are checked in the bytes.
TEST(ResourceWriter, OrdersEntriesAsTheLoadersBinarySearchNeedsThem) {
    const uint32_t rva = 0x5000;
    // Given out of order on purpose. "arrow" must come before "ICON", which a plain comparison
    // would reverse, as 'I' is 0x49 and 'a' is 0x61; upper-cased, ARROW sorts first.
    const std::vector<pe::ResourceEntry> entries = {
        Entry(Id(24), Id(1), {'m'}),
        Entry(Named(u"zeta"), Named(u"b"), {'z'}),
        Entry(Id(3), Id(2), {'2'}),
        Entry(Named(u"Alpha"), Id(7), {'a'}, Id(0)),
        Entry(Id(3), Named(u"ICON"), {'i'}),
        Entry(Id(3), Named(u"arrow"), {'r'}),
        Entry(Id(3), Id(1), {'1'}, Named(u"x")),
        Entry(Id(3), Id(1), {'1', '0'}, Id(0)),
    };
    const Bytes section = Build(entries, rva);
    EXPECT_EQ(pe::ReadLe32(&section[4]), 0u); // TimeDateStamp
    EXPECT_EQ(pe::ReadLe16(&section[12]), 2); // named types
    EXPECT_EQ(pe::ReadLe16(&section[14]), 2); // numbered types
    // The root's entries follow its 16-byte header. The top bit of an entry's first field marks a
    // name; the rest is the name's offset from the section's start, where a 16-bit character count
    // comes first.
    const uint32_t firstName = pe::ReadLe32(&section[16]) & 0x7FFFFFFF;
    EXPECT_EQ(pe::ReadLe16(&section[firstName]), 5); // "Alpha" before "zeta"
    // The last level follows the same rule: under type 3 and name 1 the language named "x" comes
    // before the number 0.
    const std::vector<ReadEntry> expected = {
        {Named(u"Alpha"), Id(7), Id(0), "a"},    {Named(u"zeta"), Named(u"b"), Id(1033), "z"},
        {Id(3), Named(u"arrow"), Id(1033), "r"}, {Id(3), Named(u"ICON"), Id(1033), "i"},
        {Id(3), Id(1), Named(u"x"), "1"},        {Id(3), Id(1), Id(0), "10"},
        {Id(3), Id(2), Id(1033), "2"},           {Id(24), Id(1), Id(1033), "m"},
    };
    EXPECT_EQ(ReadBack(section, rva), expected);
}

// Tables, strings, data entries, data: a data entry's OffsetToData is the image RVA of its
// data, which starts on an 8-byte boundary behind every table and string.
TEST(ResourceWriter, LaysOutTablesThenStringsThenDataEntriesThenData) {
    // Not zero, so that an address written as a bare section offset would be noticed.
    const uint32_t rva = 0x21000;
    const Bytes section =
        Build({Entry(Named(u"ABC"), Id(1), {1, 2, 3}), Entry(Id(10), Id(2), {4})}, rva);
    // Root 16+16, two name tables 24 each, two language tables 24 each: 128; "ABC" takes
    // 8 bytes; two data entries at 136 and 152; data at 168 and 176.
    EXPECT_EQ(pe::ReadLe32(&section[136]), rva + 168);
    // The size is that of the data itself, 3 bytes, without the padding that moves the next data
    // from 171 to 176.
    EXPECT_EQ(pe::ReadLe32(&section[140]), 3u);
    EXPECT_EQ(pe::ReadLe32(&section[152]), rva + 176);
    // The last data is one byte at 176 and no padding follows it.
    EXPECT_EQ(section.size(), 177u);
    EXPECT_EQ(section[168], 1);
    EXPECT_EQ(section[176], 4);
}

// Keys are compared without case at each level on its own: "png" and "PNG" clash as types even
// though the names below them, 1 and 2, differ. The long name fails for another reason: its count
// is a 16-bit field, which ends at 65,535, and 70,000 does not fit.
TEST(ResourceWriter, RefusesEntriesTheLoaderCouldNotTellApart) {
    struct Case {
        const char* what;
        std::vector<pe::ResourceEntry> entries;
    } cases[] = {
        {"the same keys twice", {Entry(Id(10), Id(1), {1}), Entry(Id(10), Id(1), {2})}},
        {"types differing in case",
         {Entry(Named(u"png"), Id(1), {1}), Entry(Named(u"PNG"), Id(2), {2})}},
        {"names differing in case",
         {Entry(Id(10), Named(u"Setup"), {1}), Entry(Id(10), Named(u"SETUP"), {2})}},
        {"a name too long", {Entry(Id(10), Named(std::u16string(70000, u'A')), {1})}},
    };
    for (const Case& c : cases) {
        Bytes section;
        const pe::Status built = pe::BuildResourceSection(c.entries, 0x1000, section);
        EXPECT_FALSE(built) << c.what;
        EXPECT_FALSE(built.sentence().empty()) << c.what;
    }
    Bytes section;
    // Only 16 bytes remain between 0xFFFFFFF0 and the end of the 32-bit range, while the three
    // tables of a single entry already take 24 bytes each, 72 in all.
    EXPECT_FALSE(pe::BuildResourceSection({Entry(Id(10), Id(1), {1})}, 0xFFFFFFF0, section))
        << "a section past the end of the address space";
}

} // namespace
