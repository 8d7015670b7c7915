/*
 * Checks the reader that finds a text tag behind the signature in a PE file's certificate table.
 * Test images are assembled in memory from headers, a signature and a tag, then damaged or cut in
 * one place to see that the reader gives up. The path under test runs from the certificate
 * directory field to the entry, from the DER length L to the tag's offset, and from there to the
 * text. ReadTagText returns that text as a new array, while GetTagData copies it into the caller's
 * buffer or reports the size needed. The sizes of the images matter, because several cases depend
 * on the exact last byte.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stub/tag/tag_parser.h"
#include "tests/support/tag_test_image.h"

namespace {

using namespace tagtest;

// The two layouts keep the certificate directory at different offsets, so the reader's case table
// is run once for each.
const CertificateField kFields[] = {CertificateField::Pe32, CertificateField::Pe32Plus};

constexpr uint16_t kDefaultLength = 0x0C00; // L of a typical signature
// Follows from L: 8 bytes of WIN_CERTIFICATE header, 4 of DER header and 0x0C00 of content make
// 0x0C0C, and the next multiple of 8 is 0x0C10.
constexpr size_t kDefaultTagOffset = 0x0C10;

// An image whose certificate entry holds a signature of length L and, `offset` bytes
// from the entry, a tag with the given magic, length field and text.
std::vector<uint8_t> Tagged(CertificateField field, uint16_t length, size_t offset,
                            std::string_view magic, uint16_t lengthField, std::string_view text) {
    // The signature goes in before the tag because they can overlap. With L = 0x1A2D the signature
    // ends at 12 + 0x1A2D = 0x1A39 but the tag starts at 0x1A38, and the shared byte has to be the
    // tag's.
    std::vector<uint8_t> image = PeHeaders(field, kEntryOffset);
    PutSignature(image, kEntryOffset, length);
    PutTag(image, kEntryOffset + offset, magic, lengthField, text);
    return image;
}

// The length field has 16 bits, so a text over 65535 bytes would be given a wrapped length that no
// longer matches it.
std::vector<uint8_t> TaggedWith(CertificateField field, std::string_view text) {
    return Tagged(field, kDefaultLength, kDefaultTagOffset, "Otag",
                  static_cast<uint16_t>(text.size()), text);
}

// Writes the signature a second time with the same L, which leaves the tag at the right offset. A
// refusal is then due to the two changed header bytes.
std::vector<uint8_t> WithDerHeader(CertificateField field, uint8_t identifier, uint8_t form) {
    std::vector<uint8_t> image = TaggedWith(field, "abc");
    PutSignature(image, kEntryOffset, kDefaultLength, identifier, form);
    return image;
}

std::string Filled(size_t length) {
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        // The characters run from '#' (0x21 + 2) to '|' (0x23 + 89), which skips both the space
        // and the double quote, as the reader refuses these. The period of 90 also makes a shifted
        // copy visible.
        text.push_back(static_cast<char>('!' + 2 + i % 90)); // never a space or a quote
    }
    return text;
}

struct ReaderCase {
    const char* name;
    // A plain function pointer, so the builders can be lambdas only as long as they capture
    // nothing. Each is called once per layout.
    std::vector<uint8_t> (*build)(CertificateField);
    // No value means the reader must return null, whereas an empty string means a tag was found
    // whose text has length 0.
    std::optional<std::string> text; // every byte of the returned array before its last NUL
};

// Offsets in the names come from 12 + L rounded up to 8: L = 0x1234 gives exactly 0x1240. L =
// 0x1A2D is the exception, where 0x1A39 would round up to 0x1A40 but the tag is expected at
// 0x1A38.
const ReaderCase kReaderCases[] = {
    {"tag behind a signature of 3072 bytes",
     [](CertificateField f) { return TaggedWith(f, "brand=ACME"); }, "brand=ACME"},
    {"L = 0: the tag is at entry + 16",
     [](CertificateField f) { return Tagged(f, 0, 16, "Otag", 3, "abc"); }, "abc"},
    {"L = 0x1234: the tag is at entry + 0x1240",
     [](CertificateField f) { return Tagged(f, 0x1234, 0x1240, "Otag", 3, "abc"); }, "abc"},
    {"L = 0x1A2D: the tag covers the signature's last byte",
     [](CertificateField f) { return Tagged(f, 0x1A2D, 0x1A38, "Otag", 3, "abc"); }, "abc"},
    {"L = 0x1A2D: not at the first multiple of 8 behind the signature",
     [](CertificateField f) { return Tagged(f, 0x1A2D, 0x1A40, "Otag", 3, "abc"); }, std::nullopt},
    {"the offset counts from the WIN_CERTIFICATE header, not from the DER data",
     [](CertificateField f) { return Tagged(f, 0, 24, "Otag", 3, "abc"); }, std::nullopt},
    {"no MZ",
     [](CertificateField f) {
         auto image = TaggedWith(f, "abc");
         PutBytes(image, 0, "ZM");
         return image;
     },
     std::nullopt},
    {"no PE signature",
     [](CertificateField f) {
         auto image = TaggedWith(f, "abc");
         // Alters only the last of the signature's four bytes, so a comparison of just "PE" would
         // miss it.
         PutBytes(image, kPeOffset + 3, std::string_view("\1", 1));
         return image;
     },
     std::nullopt},
    {"certificate table offset 0, though file offset 0 would lead to a tag",
     [](CertificateField f) {
         // Offset 0 in the directory means there is no table. The writes below build a valid entry
         // at the start of the file, with a DER header at 8 and a tag at 16, so a reader that
         // followed the zero would return "abc" and fail the case.
         auto image = Tagged(f, 0, 16, "Otag", 3, "abc");
         PutLe(image, DirectoryOf(f), 0, 4);
         PutBytes(image, 8, std::string_view("\x30\x82\0\0", 4));
         PutTag(image, 16, "Otag", 3, "abc");
         return image;
     },
     std::nullopt},
    {"DER identifier 0x31", [](CertificateField f) { return WithDerHeader(f, 0x31, 0x82); },
     std::nullopt},
    {"DER length form 0x81", [](CertificateField f) { return WithDerHeader(f, 0x30, 0x81); },
     std::nullopt},
    {"DER length form 0x83", [](CertificateField f) { return WithDerHeader(f, 0x30, 0x83); },
     std::nullopt},
    {"magic \"otag\"", [](CertificateField f) { return Tagged(f, 0, 16, "otag", 3, "abc"); },
     std::nullopt},
    {"magic \"OTAG\"", [](CertificateField f) { return Tagged(f, 0, 16, "OTAG", 3, "abc"); },
     std::nullopt},
    {"length 0: present and empty", [](CertificateField f) { return TaggedWith(f, ""); }, ""},
    {"length 65534", [](CertificateField f) { return TaggedWith(f, Filled(65534)); },
     Filled(65534)},
    {"length 65535", [](CertificateField f) { return TaggedWith(f, Filled(65535)); }, std::nullopt},
    {"space first", [](CertificateField f) { return TaggedWith(f, " abc"); }, std::nullopt},
    {"space inside", [](CertificateField f) { return TaggedWith(f, "a=1 b=2"); }, std::nullopt},
    {"space last", [](CertificateField f) { return TaggedWith(f, "abc "); }, std::nullopt},
    {"double quote first", [](CertificateField f) { return TaggedWith(f, "\"abc"); }, std::nullopt},
    {"double quote last", [](CertificateField f) { return TaggedWith(f, "abc\""); }, std::nullopt},
    {"NUL, then a space: accepted whole",
     [](CertificateField f) { return TaggedWith(f, std::string_view("ab\0 \"c", 6)); },
     std::string("ab\0 \"c", 6)},
    {"tab, &, =, % and bytes above 0x7F pass unchanged",
     [](CertificateField f) { return TaggedWith(f, "a\tb&c=d%e\x80\xff"); }, "a\tb&c=d%e\x80\xff"},
    {"the text ends exactly at the end of the file",
     [](CertificateField f) {
         auto image = Tagged(f, 0, 16, "Otag", 3, "abc");
         // Sixteen bytes lead to the tag, 6 are its magic and length field, and 3 are the text, so
         // not one byte follows the text.
         image.resize(kEntryOffset + 16 + 6 + 3);
         return image;
     },
     "abc"},
    {"the text reaches one byte past the end of the file",
     [](CertificateField f) {
         auto image = Tagged(f, 0, 16, "Otag", 3, "abc");
         image.resize(kEntryOffset + 16 + 6 + 2);
         return image;
     },
     std::nullopt},
    {"the tag header reaches past the end of the file",
     [](CertificateField f) {
         auto image = Tagged(f, 0, 16, "Otag", 0, "");
         // Keeps 5 of the 6 header bytes: the magic is complete, but the length field is cut in
         // half.
         image.resize(kEntryOffset + 16 + 5);
         return image;
     },
     std::nullopt},
    {"the DER header reaches past the end of the file",
     [](CertificateField f) {
         auto image = Tagged(f, 0, 16, "Otag", 0, "");
         // The DER header occupies bytes 8 to 11 of the entry, so a size of 11 cuts off the low
         // byte of L.
         image.resize(kEntryOffset + 11);
         return image;
     },
     std::nullopt},
    {"the certificate table lies past the end of the file",
     [](CertificateField f) {
         auto image = TaggedWith(f, "abc");
         // Adding the 8 header bytes to this offset gives 2^32, which becomes 0 in 32-bit
         // arithmetic. A bounds check done that way would wrongly pass.
         PutLe(image, DirectoryOf(f), 0xFFFFFFF8, 4);
         return image;
     },
     std::nullopt},
    {"the certificate table's field lies past the end of the file",
     [](CertificateField f) {
         auto image = TaggedWith(f, "abc");
         // Leaves 3 of the field's 4 bytes in the file.
         image.resize(DirectoryOf(f) + 3);
         return image;
     },
     std::nullopt},
    {"e_lfanew points past the end of the file",
     [](CertificateField f) {
         auto image = TaggedWith(f, "abc");
         // Again close to the 32-bit limit: the end of the 4-byte PE signature would wrap around
         // to 2.
         PutLe(image, 60, 0xFFFFFFFE, 4);
         return image;
     },
     std::nullopt},
    {"the file ends inside e_lfanew",
     [](CertificateField) { return std::vector<uint8_t>{'M', 'Z', 0, 0, 0, 0}; }, std::nullopt},
    {"an empty file", [](CertificateField) { return std::vector<uint8_t>{}; }, std::nullopt},
};

TEST(TagReader, CaseTable) {
    for (const CertificateField field : kFields) {
        for (const auto& c : kReaderCases) {
            SCOPED_TRACE(std::string(c.name) +
                         (field == CertificateField::Pe32 ? " (PE32)" : " (PE32+)"));
            // Exactly sized: a read past the end of the file is caught by the sanitizers.
            const std::vector<uint8_t> built = c.build(field);
            // A vector may own spare memory behind its last element, above all after being shrunk,
            // and a read there could go unnoticed. An array of the exact size has none.
            const std::unique_ptr<uint8_t[]> image(new uint8_t[built.size()]);
            std::copy(built.begin(), built.end(), image.get());
            // The caller owns the returned array and must release it with delete[], which this
            // pointer type does.
            std::unique_ptr<char[]> text(ReadTagText(ImageView{image.get(), built.size()}, field));
            if (!c.text) {
                EXPECT_EQ(text, nullptr);
                continue;
            }
            ASSERT_NE(text, nullptr);
            // Compares by length, as the text may contain a NUL of its own, and then looks for the
            // closing NUL separately.
            EXPECT_EQ(std::string(text.get(), c.text->size()), *c.text);
            EXPECT_EQ(text[c.text->size()], '\0');
        }
    }
}

TEST(TagReader, EachLayoutReadsItsOwnFieldWhateverTheMagicSays) {
    // Both directory entries point at tagged certificate entries; the optional header's
    // Magic claims the other layout each time.
    std::vector<uint8_t> image = PeHeaders(CertificateField::Pe32, kEntryOffset);
    const size_t otherEntry = 0x400;
    PutLe(image, DirectoryOf(CertificateField::Pe32Plus), otherEntry, 4);
    PutSignature(image, kEntryOffset, 0);
    PutTag(image, kEntryOffset + 16, "Otag", 5, "first");
    PutSignature(image, otherEntry, 0);
    PutTag(image, otherEntry + 16, "Otag", 6, "second");

    const struct {
        CertificateField field;
        uint16_t magic;
        size_t entry;
        const char* text;
    } cases[] = {
        {CertificateField::Pe32, 0x20B, kEntryOffset, "first"},
        {CertificateField::Pe32Plus, 0x10B, otherEntry, "second"},
    };
    for (const auto& c : cases) {
        // Magic is the first field of the optional header, behind 4 bytes of PE signature and 20
        // of file header. 0x10B denotes PE32 and 0x20B PE32+, so the value always contradicts the
        // field asked for.
        PutLe(image, kPeOffset + 24, c.magic, 2);
        EXPECT_EQ(FindCertificateEntry(ViewOf(image), c.field), image.data() + c.entry);
        std::unique_ptr<char[]> text(ReadTagText(ViewOf(image), c.field));
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text.get(), c.text);
    }
}

// L is stored high byte first, and 0 is the answer for a header that does not start with 30 82.
// The largest L shows that the offset needs more than 16 bits: 12 + 0xFFFF = 0x1000B, rounded up
// to 0x10010.
TEST(ComputeTagOffset, Table) {
    const struct {
        uint8_t der[4];
        uint32_t offset;
    } cases[] = {
        {{0x30, 0x82, 0x00, 0x00}, 16},      {{0x30, 0x82, 0x0C, 0x00}, 0x0C10},
        {{0x30, 0x82, 0x12, 0x34}, 0x1240},  {{0x30, 0x82, 0x1A, 0x2D}, 0x1A38},
        {{0x30, 0x82, 0xFF, 0xFF}, 0x10010}, {{0x30, 0x81, 0x00, 0x00}, 0},
        {{0x30, 0x83, 0x00, 0x00}, 0},       {{0x31, 0x82, 0x00, 0x00}, 0},
        {{0x82, 0x30, 0x00, 0x00}, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ComputeTagOffset(c.der), c.offset)
            << std::hex << int(c.der[0]) << ' ' << int(c.der[1]) << ' ' << int(c.der[2]) << ' '
            << int(c.der[3]);
    }
}

// Eight consecutive lengths cover each remainder modulo 8 once. For L = 0x575 = 1397 the signature
// ends at 1409, which rounds up to 1416, but the expected offset is 1408, one byte before that
// end.
TEST(ComputeTagOffset, FirstSlotBehindTheSignatureButOneStepEarlierWhenLMod8Is5) {
    for (uint32_t length = 0x0570; length < 0x0578; ++length) {
        const uint8_t der[4] = {0x30, 0x82, static_cast<uint8_t>(length >> 8),
                                static_cast<uint8_t>(length)};
        const uint32_t behindSignature = (12 + length + 7) / 8 * 8;
        const uint32_t expected = length % 8 == 5 ? behindSignature - 8 : behindSignature;
        EXPECT_EQ(ComputeTagOffset(der), expected) << "L = " << length;
    }
}

constexpr char kUntouched = 'Z';

TEST(GetTagData, SizeQueryStoresLengthPlusOne) {
    const std::vector<uint8_t> image = TaggedWith(CertificateField::Pe32, "abcde");
    // A negative start value shows that, without a buffer, the number passed in is not taken as a
    // capacity. The result of 6 counts the closing NUL.
    int32_t size = -7;
    EXPECT_TRUE(GetTagData(ViewOf(image), CertificateField::Pe32, nullptr, &size));
    EXPECT_EQ(size, 6);
}

TEST(GetTagData, CopyByCapacity) {
    const std::vector<uint8_t> image = TaggedWith(CertificateField::Pe32, "abcde");
    // Five characters need a capacity of 6, so 5 is the largest that fails. The negative values
    // would look huge if they were treated as unsigned and must not let a copy through.
    const struct {
        int32_t capacity;
        bool copied;
    } cases[] = {{5, false}, {6, true}, {9, true}, {0, false}, {-1, false}, {INT32_MIN, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capacity);
        std::string buffer(16, kUntouched);
        int32_t size = c.capacity;
        EXPECT_EQ(GetTagData(ViewOf(image), CertificateField::Pe32, buffer.data(), &size),
                  c.copied);
        // Unlike the size query, a call with a buffer leaves the size alone whether or not it
        // copies, so a caller cannot learn the needed size from a failed copy.
        EXPECT_EQ(size, c.capacity);
        // Exactly 6 bytes may change even when the capacity is 9; the rest of the buffer is not
        // padded.
        const std::string expected = c.copied
                                         ? std::string("abcde\0", 6) + std::string(10, kUntouched)
                                         : std::string(16, kUntouched);
        EXPECT_EQ(buffer, expected);
    }
}

TEST(GetTagData, FailsWithoutTouchingAnything) {
    const std::vector<uint8_t> tagged = TaggedWith(CertificateField::Pe32, "abcde");
    // A certificate offset of 0 makes this a PE image without a certificate table.
    const std::vector<uint8_t> untagged = PeHeaders(CertificateField::Pe32, 0);
    const struct {
        const char* name;
        ImageView view;
        bool withSize;
    } cases[] = {
        {"no size", ViewOf(tagged), false},
        {"no file", ImageView{nullptr, tagged.size()}, true},
        {"no tag", ViewOf(untagged), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each failure is tried both as a size query and as a copy, since a query has to leave the
        // size untouched as well.
        for (const bool withBuffer : {false, true}) {
            std::string buffer(16, kUntouched);
            int32_t size = 16;
            EXPECT_FALSE(GetTagData(c.view, CertificateField::Pe32,
                                    withBuffer ? buffer.data() : nullptr,
                                    c.withSize ? &size : nullptr));
            EXPECT_EQ(size, 16);
            EXPECT_EQ(buffer, std::string(16, kUntouched));
        }
    }
}

} // namespace
