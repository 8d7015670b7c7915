/*
 * Checks the tag stored behind the signature in a signed PE file's certificate table, on small
 * images of both header layouts. SetTag, PutTag, RemoveTag and ReadTag work on a whole image in
 * memory, while the plan functions describe the same edit as spans of kept and new bytes, which
 * the tests read out and check. PlanFromParts plans from the head and the table alone and must
 * agree with the plan made from the whole file. One table of unsuitable images and texts serves
 * both routes. The last test ties the limits on a tag's length to the command lines the stub
 * composes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pe/pe_checksum.h"
#include "pe/pe_tag_plan.h"
#include "stub/driver/argument_lines.h"
#include "stub/driver/installation.h"
#include "stubtool/tagging/tag_writer.h"
#include "tests/support/tag_test_image.h"

namespace stubtool {
namespace {

using namespace tagtest;

const CertificateField kFields[] = {CertificateField::Pe32, CertificateField::Pe32Plus};

// Cycles through the 90 characters from '#' (35) to '|' (124). That leaves out NUL, the space and
// the double quote, which SetTag refuses, so such a text can be refused for its length alone.
std::string Filled(size_t length) {
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text.push_back(static_cast<char>('#' + i % 90));
    }
    return text;
}

const char* LayoutName(CertificateField field) {
    return field == CertificateField::Pe32 ? "PE32" : "PE32+";
}

// Checks what a verifier and the stub rely on: everything up to the signature's end is as
// the signer left it but for the table's size, the table closes the file as one entry
// padded with zeros, and the tag sits where the reader looks.
void ExpectWellFormed(const std::vector<uint8_t>& original, const std::vector<uint8_t>& tagged,
                      CertificateField field, uint16_t length, size_t tagOffset,
                      const std::string& text) {
    const size_t directory = DirectoryOf(field);
    const uint32_t tableSize = GetLe32(tagged, directory + 4);
    // The table is a single entry with the tag inside it, so its size, dwLength and the distance
    // to the file's end are one number, a multiple of 8. This fits a signer who pads dwLength; the
    // unpadded form has its own test.
    EXPECT_EQ(tableSize, tagged.size() - kEntryOffset);
    EXPECT_EQ(tableSize % 8, 0u);
    EXPECT_EQ(GetLe32(tagged, kEntryOffset), tableSize); // dwLength

    // Puts the old table size back into a copy of the headers and expects the rest to equal the
    // original. The checksum isn't put back, so this suits images whose checksum the edit leaves
    // as it was.
    std::vector<uint8_t> headers(tagged.begin(), tagged.begin() + kEntryOffset);
    PutLe(headers, directory + 4, GetLe32(original, directory + 4), 4);
    EXPECT_TRUE(std::equal(headers.begin(), headers.end(), original.begin()));
    // 12 is the 8-byte certificate header plus the 4-byte DER header. The comparison below starts
    // 4 bytes into the entry because dwLength may change.
    const size_t signatureEnd = kEntryOffset + 12 + length;
    EXPECT_TRUE(std::equal(original.begin() + kEntryOffset + 4, original.begin() + signatureEnd,
                           tagged.begin() + kEntryOffset + 4));

    const size_t tagPosition = kEntryOffset + tagOffset;
    // The whole tail is compared: zeros up to the tag, the tag, and zeros to the file's end, so
    // stray bytes on either side of the tag show up.
    std::vector<uint8_t> expectedTail(tagPosition - signatureEnd, 0);
    // The length is stored high byte first, unlike the PE fields: 300 bytes of text give 01 2C. An
    // empty text is still a tag, with the length 00 00.
    const std::string tag = std::string("Otag") + char(text.size() >> 8) + char(text.size()) + text;
    expectedTail.insert(expectedTail.end(), tag.begin(), tag.end());
    expectedTail.resize(tagged.size() - signatureEnd, 0);
    EXPECT_TRUE(
        std::equal(expectedTail.begin(), expectedTail.end(), tagged.begin() + signatureEnd));
}

TEST(TagWriter, SetPlacesTheTagWhereTheReaderLooks) {
    const struct {
        uint16_t length;
        // Counted from the entry: 12 + length, rounded up to 8. For 0x0573 that is 0x057F, so
        // 0x0580; 0x0574 gives 0x0580 exactly; 0x0576 gives 0x0582, so 0x0588. Lengths that are 5
        // modulo 8 are absent because SetTag refuses them.
        size_t tagOffset;
    } signatures[] = {
        {0, 16},          {0x0C00, 0x0C10}, {0x1234, 0x1240}, {0x0570, 0x0580}, {0x0571, 0x0580},
        {0x0572, 0x0580}, {0x0573, 0x0580}, {0x0574, 0x0580}, {0x0576, 0x0588}, {0x0577, 0x0588},
    };
    // The fourth text has a tab, a percent sign and bytes above 0x7F, which are allowed and must
    // come back unchanged.
    const std::string texts[] = {"", "a", "brand=ACME&lang=zh-CN", "\t%\x80\xff",
                                 Filled(kLongestDeliverableTag)};
    for (const CertificateField field : kFields) {
        for (const auto& signature : signatures) {
            for (const std::string& text : texts) {
                SCOPED_TRACE(std::string(LayoutName(field)) +
                             " L=" + std::to_string(signature.length) + " text of " +
                             std::to_string(text.size()));
                const std::vector<uint8_t> original = SignedImage(field, signature.length);
                std::vector<uint8_t> image = original;
                ASSERT_TRUE(SetTag(image, text).ok());
                std::string read;
                ASSERT_TRUE(ReadTag(image, read));
                EXPECT_EQ(read, text);
                ExpectWellFormed(original, image, field, signature.length, signature.tagOffset,
                                 text);
            }
        }
    }
}

// The result may depend on the last tag alone: 300 bytes replaced by "b" must equal "b" set
// directly, so the table has to shrink again. Removing gives back the original, and removing once
// more succeeds without a change.
TEST(TagWriter, ReplacingOrRemovingLeavesNoTraceOfTheOldTag) {
    for (const CertificateField field : kFields) {
        SCOPED_TRACE(LayoutName(field));
        const std::vector<uint8_t> original = SignedImage(field, 0x0C00);
        std::vector<uint8_t> direct = original;
        ASSERT_TRUE(SetTag(direct, "b").ok());

        std::vector<uint8_t> replaced = original;
        ASSERT_TRUE(SetTag(replaced, Filled(300)).ok());
        ASSERT_TRUE(SetTag(replaced, "b").ok());
        EXPECT_EQ(replaced, direct);

        ASSERT_TRUE(RemoveTag(replaced).ok());
        EXPECT_EQ(replaced, original);
        std::string text;
        EXPECT_FALSE(ReadTag(replaced, text));

        ASSERT_TRUE(RemoveTag(replaced).ok());
        EXPECT_EQ(replaced, original);
    }
}

// A signer may give the entry's dwLength as the signature's own length, 12 + L, padding
// only the table: every edit keeps that form, so that removing the tag gives back the
// signer's bytes, after any number of tags of any length.
TEST(TagWriter, ASignersUnpaddedEntryLengthComesBackWithoutTheTag) {
    // With the 6 bytes in front of the text, "12", "ab" and "brand=ACME" make tags of 8 or 16
    // bytes. These end on a multiple of 8, yet the entry's length must still show the unpadded
    // form.
    const std::vector<std::vector<std::string>> histories = {
        {"b"}, {"brand=ACME"}, {"12"}, {Filled(300), "b"}, {"", "ab", Filled(1000)}};
    for (const CertificateField field : kFields) {
        for (const uint16_t length : {0x0570, 0x0572, 0x0573, 0x0574, 0x0576, 0x0577}) {
            std::vector<uint8_t> signer = SignedImage(field, length);
            // For L = 0x0572 dwLength becomes 0x057E while the table's size stays 0x0580.
            PutLe(signer, kEntryOffset, 12u + length, 4);
            for (const std::vector<std::string>& tags : histories) {
                SCOPED_TRACE(std::string(LayoutName(field)) + " L=" + std::to_string(length) +
                             ", " + std::to_string(tags.size()) + " tags");
                std::vector<uint8_t> image = signer;
                for (const std::string& tag : tags) {
                    ASSERT_TRUE(SetTag(image, tag).ok());
                    std::string read;
                    ASSERT_TRUE(ReadTag(image, read));
                    EXPECT_EQ(read, tag);
                    const uint32_t entryLength = GetLe32(image, kEntryOffset);
                    const uint32_t tableSize = GetLe32(image, DirectoryOf(field) + 4);
                    EXPECT_EQ(tableSize, image.size() - kEntryOffset);
                    EXPECT_EQ((entryLength + 7) / 8 * 8, tableSize);
                    // The tagged entry keeps the form (where 12 + L is a multiple of 8, the
                    // two forms are one).
                    EXPECT_EQ(entryLength % 8 != 0, (12u + length) % 8 != 0);
                }
                ASSERT_TRUE(RemoveTag(image).ok());
                // RemoveTag gets nothing but the tagged image, so the signer's form of dwLength
                // must be readable from it even after several edits.
                EXPECT_EQ(image, signer);
            }
        }
    }
}

TEST(TagWriter, ASetChecksumIsKeptRightAndAnUnsetOneStaysUnset) {
    // Two images that differ only in their tags must differ in their checksums, unless the
    // checksum was 0 to begin with.
    for (const uint32_t checksum : {0u, 0x1234u}) {
        std::vector<uint8_t> first = SignedImage(CertificateField::Pe32, 0x0C00);
        // Offset 88 is 24 + 64, CheckSum in both layouts. 0x1234 needn't be the right sum: a
        // nonzero value is enough for SetTag to write a new one.
        PutLe(first, kPeOffset + 88, checksum, 4);
        std::vector<uint8_t> second = first;
        ASSERT_TRUE(SetTag(first, "ab").ok());
        // "Otag" and the length take 6 bytes, so the second character, the one that differs, is
        // the high byte of its word.
        ASSERT_TRUE(SetTag(second, "ac").ok());
        if (checksum == 0) {
            EXPECT_EQ(GetLe32(first, kPeOffset + 88), 0u);
            EXPECT_EQ(GetLe32(second, kPeOffset + 88), 0u);
        } else {
            // 'c' - 'b' in the high byte of one word.
            EXPECT_EQ(GetLe32(second, kPeOffset + 88) - GetLe32(first, kPeOffset + 88), 0x100u);
        }
    }
}

TEST(TagPlan, PiecesAndChecksumAreThoseOfTheWholeEditedFile) {
    // The plan's checksum is summed from the kept bytes once and the changed ones per tag;
    // it must be the checksum of the file the plan describes, for every padding.
    for (const CertificateField field : kFields) {
        for (const uint16_t length : {0x0C00, 0x0C01, 0x0C02, 0x0C03, 0x0C04, 0x0C06, 0x0C07}) {
            for (const std::string& text : {std::string(), std::string("a"), Filled(1000)}) {
                std::vector<uint8_t> image = SignedImage(field, length);
                // A wrong value, but not 0: the plan must write the right checksum, and the old
                // one must not enter the sum.
                PutLe(image, kPeOffset + 88, 0xDEADBEEF, 4);
                const pe::MemorySource source(ViewOf(image));
                pe::SignedLayout layout;
                ASSERT_TRUE(pe::ReadSignedLayout(source, layout).ok());
                for (const bool removal : {false, true}) {
                    // Starts as the removal plan, which PlanTag replaces when a tag is wanted.
                    pe::EditPlan plan = pe::PlanTagRemoval(layout);
                    if (!removal) {
                        ASSERT_TRUE(pe::PlanTag(layout, text, plan).ok());
                    }
                    std::vector<uint8_t> edited;
                    ASSERT_TRUE(pe::ReadSpans(plan.spans, source, edited));
                    EXPECT_EQ(edited.size(), plan.Size());
                    EXPECT_EQ(GetLe32(edited, kPeOffset + 88),
                              pe::ComputePeChecksum(edited, kPeOffset + 88))
                        << LayoutName(field) << " L " << length << " tag of " << text.size();
                    // Counts the bytes copied from the source. The three fields are CheckSum, the
                    // table's size in the directory and dwLength, 4 bytes each, hence the 12
                    // below.
                    uint64_t kept = 0;
                    for (const pe::ByteSpan& span : plan.spans) {
                        kept += span.held ? 0 : span.length;
                    }
                    // All but the three patched fields comes from the signed file.
                    EXPECT_EQ(kept, layout.SignatureEnd() - 12);
                }
            }
        }
    }
}

// The image's plans as a reader of ranges makes them, from its head and certificate table.
pe::Status PlanFromParts(const std::vector<uint8_t>& image, size_t headSize,
                         const std::string* text, std::vector<uint8_t>& edited) {
    const ImageView head{image.data(), std::min(headSize, image.size())};
    uint64_t tableOffset = 0;
    // Needs just the head and the file's size to find the table. A head too short for that is a
    // fault, which goes back to the caller unchanged.
    pe::Status status = pe::LocateCertificateTable(head, image.size(), tableOffset);
    if (!status) {
        return status;
    }
    const ImageView table{image.data() + tableOffset, image.size() - tableOffset};
    pe::SignedLayout layout;
    status = pe::ReadSignedLayoutOfParts(head, table, image.size(), layout);
    if (!status) {
        return status;
    }
    pe::EditPlan plan = pe::PlanTagRemoval(layout);
    // A null text asks for removal. A fault from PlanTag is returned at the end, after the plan's
    // spans have been read.
    if (text != nullptr) {
        status = pe::PlanTag(layout, *text, plan);
    }
    // The middle is never read: a source that holds only the parts proves it.
    std::vector<uint8_t> holes(image.size(), 0xEE);
    std::copy(image.begin(), image.begin() + static_cast<ptrdiff_t>(head.size), holes.begin());
    std::copy(image.begin() + static_cast<ptrdiff_t>(tableOffset), image.end(),
              holes.begin() + static_cast<ptrdiff_t>(tableOffset));
    std::vector<uint8_t> middle;
    EXPECT_TRUE(pe::ReadSpans(plan.spans, pe::MemorySource(ViewOf(image)), edited));
    // Reads the same plan from a source with 0xEE between head and table. Bytes of the middle
    // differ, as they should; a difference inside the head or the table means a span reached into
    // the gap. Indices agree with the original's because nothing in front of the tag moves.
    EXPECT_TRUE(pe::ReadSpans(plan.spans, pe::MemorySource(ViewOf(holes)), middle));
    for (size_t i = 0; i < edited.size(); ++i) {
        if ((i < head.size || i >= tableOffset) && middle[i] != edited[i]) {
            ADD_FAILURE() << "a planned byte at " << i << " depends on the middle";
            break;
        }
    }
    return status;
}

// Behind the headers of either layout, in front of the certificate entry.
constexpr size_t kMiddle = 0x1B0;

TEST(TagPlanOfParts, GivesTheBytesOfThePlanReadFromTheWholeFile) {
    // The kept sum is derived from the stored checksum: it must give tag set's checksum for
    // every padding, the signer's two forms of dwLength, an old tag behind the signature and
    // a checksum of 0 (which stays 0).
    struct Form {
        const char* name;
        bool unpadded;
        const char* oldTag; // null: none
        bool zeroChecksum;
    };
    const Form forms[] = {{"padded", false, nullptr, false},
                          {"unpadded", true, nullptr, false},
                          {"tagged before", false, "old=tag", false},
                          {"unpadded and tagged before", true, "x", false},
                          {"checksum 0", false, nullptr, true}};
    for (const CertificateField field : kFields) {
        for (const uint16_t length : {0x0C00, 0x0C01, 0x0C02, 0x0C03, 0x0C06, 0x0C07}) {
            for (const Form& form : forms) {
                std::vector<uint8_t> image = SignedImage(field, length);
                // These bytes count in the file's checksum although the parts don't show them, so
                // a sum over the parts alone would come out wrong.
                PutBytes(image, kMiddle,
                         "what only the whole file has, between the head and the table");
                // The order matters: first the signer's form of dwLength, then the old tag on top
                // of it, and last the checksum over the finished image. A later edit would make
                // the stored checksum wrong, and the plan from parts is derived from it.
                if (form.unpadded) {
                    PutLe(image, kEntryOffset, 12u + length, 4);
                }
                if (form.oldTag != nullptr) {
                    ASSERT_TRUE(SetTag(image, form.oldTag).ok());
                }
                const size_t field88 = kPeOffset + 88;
                PutLe(image, field88, form.zeroChecksum ? 0 : pe::ComputePeChecksum(image, field88),
                      4);
                const pe::MemorySource whole(ViewOf(image));
                pe::SignedLayout layout;
                ASSERT_TRUE(pe::ReadSignedLayout(whole, layout).ok());
                for (const std::string& text : {std::string(), std::string("a"), Filled(999)}) {
                    SCOPED_TRACE(std::string(LayoutName(field)) + " L=" + std::to_string(length) +
                                 ", " + form.name + ", tag of " + std::to_string(text.size()));
                    pe::EditPlan plan;
                    ASSERT_TRUE(pe::PlanTag(layout, text, plan).ok());
                    std::vector<uint8_t> expected;
                    ASSERT_TRUE(pe::ReadSpans(plan.spans, whole, expected));
                    std::vector<uint8_t> edited;
                    ASSERT_TRUE(PlanFromParts(image, kMiddle, &text, edited).ok());
                    EXPECT_EQ(edited, expected);
                }
                std::vector<uint8_t> removed;
                ASSERT_TRUE(PlanFromParts(image, kMiddle, nullptr, removed).ok());
                std::vector<uint8_t> expected;
                ASSERT_TRUE(pe::ReadSpans(pe::PlanTagRemoval(layout).spans, whole, expected));
                EXPECT_EQ(removed, expected);
            }
        }
    }
}

// A PE checksum is a sum folded to 16 bits plus the file's length, so it lies between the length
// and the length + 0xFFFF. The length alone would need a sum of 0, which a file that starts with
// MZ can't have, as folding never turns a nonzero sum into 0.
TEST(TagPlanOfParts, AskForMoreHeadOrRefuseAChecksumThatCannotBeTheFiles) {
    std::vector<uint8_t> image = SignedImage(CertificateField::Pe32, 0x0C00);
    const size_t field88 = kPeOffset + 88;
    const uint32_t right = pe::ComputePeChecksum(image, field88);
    std::vector<uint8_t> edited;
    struct Case {
        const char* name;
        size_t headSize;
        uint32_t checksum;
        pe::Fault fault;
    };
    // The first two heads end before the table's directory entry can be read, and Unreadable asks
    // for a longer one. The other rows have enough head and vary the stored checksum.
    const Case cases[] = {
        {"a head short of the headers", 0x100, right, pe::Fault::Unreadable},
        {"a head short of the directory", DirectoryOf(CertificateField::Pe32), right,
         pe::Fault::Unreadable},
        {"a checksum below the file's length", kMiddle, static_cast<uint32_t>(image.size()) - 1,
         pe::Fault::WrongChecksum},
        {"a checksum of the length alone", kMiddle, static_cast<uint32_t>(image.size()),
         pe::Fault::WrongChecksum},
        {"a checksum more than 0xFFFF past the length", kMiddle,
         static_cast<uint32_t>(image.size()) + 0x10000, pe::Fault::WrongChecksum},
        {"the right checksum", kMiddle, right, pe::Fault::None},
    };
    for (const Case& c : cases) {
        // One image serves all the cases: the field counts as zero in the sum, so the value in
        // right holds whatever is stored here.
        PutLe(image, field88, c.checksum, 4);
        const std::string text = "abc";
        EXPECT_EQ(PlanFromParts(image, c.headSize, &text, edited).fault(), c.fault) << c.name;
    }
}

// An unsuitable image or text with the faults that setting and removing must give. They differ
// where the text or the room for a tag is the trouble: removal needs neither, so it succeeds.
struct RefusalCase {
    const char* name;
    std::vector<uint8_t> (*build)(CertificateField);
    // Not a C string, because one of the texts has a NUL inside.
    std::string text;
    pe::Fault setFault;
    pe::Fault removeFault;
};

std::vector<uint8_t> Signed(CertificateField f) {
    return SignedImage(f, 0x0C00);
}

// Images that can't take a tag come first, then texts that can't be one. For 65535 bytes SetTag
// blames the command line, while PutTag, tested below, gives the format's own fault, TooLong.
const RefusalCase kRefusals[] = {
    {"unsigned", [](CertificateField f) { return PeHeaders(f, 0); }, "abc", pe::Fault::Unsigned,
     pe::Fault::Unsigned},
    {"table of size 0",
     [](CertificateField f) {
         auto image = Signed(f);
         PutLe(image, DirectoryOf(f) + 4, 0, 4);
         return image;
     },
     "abc", pe::Fault::Unsigned, pe::Fault::Unsigned},
    {"too few data directories for a certificate table",
     [](CertificateField f) {
         auto image = Signed(f);
         // NumberOfRvaAndSizes, at 24 + 92 or 24 + 108. The certificate table is directory 4,
         // counted from 0, so it takes a count of at least 5; its entry is still in the file but
         // no longer counts.
         PutLe(image, kPeOffset + (f == CertificateField::Pe32 ? 116 : 132), 4, 4);
         return image;
     },
     "abc", pe::Fault::Unsigned, pe::Fault::Unsigned},
    {"no MZ",
     [](CertificateField f) {
         auto image = Signed(f);
         PutBytes(image, 0, "XX");
         return image;
     },
     "abc", pe::Fault::NotPeImage, pe::Fault::NotPeImage},
    {"no PE signature",
     [](CertificateField f) {
         auto image = Signed(f);
         PutBytes(image, kPeOffset, "NE");
         return image;
     },
     "abc", pe::Fault::NotPeImage, pe::Fault::NotPeImage},
    {"neither PE32 nor PE32+",
     [](CertificateField f) {
         auto image = Signed(f);
         // Neither 0x10B nor 0x20B, so nothing says where the directories start.
         PutLe(image, kPeOffset + 24, 0x107, 2);
         return image;
     },
     "abc", pe::Fault::NotPeImage, pe::Fault::NotPeImage},
    {"headers cut short",
     [](CertificateField f) {
         auto image = Signed(f);
         // Cuts through the directory entry: the table's offset remains, its size is gone.
         image.resize(DirectoryOf(f) + 4);
         return image;
     },
     "abc", pe::Fault::NotPeImage, pe::Fault::NotPeImage},
    {"data behind the certificate table",
     [](CertificateField f) {
         auto image = Signed(f);
         image.resize(image.size() + 8, 0);
         return image;
     },
     "abc", pe::Fault::TableNotLast, pe::Fault::TableNotLast},
    {"certificate table reaching past the end",
     [](CertificateField f) {
         auto image = Signed(f);
         PutLe(image, DirectoryOf(f) + 4, GetLe32(image, DirectoryOf(f) + 4) + 8, 4);
         return image;
     },
     "abc", pe::Fault::TableNotLast, pe::Fault::TableNotLast},
    {"certificate table over the headers, which a tag would overwrite",
     [](CertificateField f) {
         auto image = Signed(f);
         PutLe(image, kPeOffset + 6, 1, 2);                 // a section header at 0x178 or 0x188
         // The headers now claim to end 8 bytes inside the entry.
         PutLe(image, kPeOffset + 84, kEntryOffset + 8, 4); // SizeOfHeaders
         return image;
     },
     "abc", pe::Fault::TableOverlaps, pe::Fault::TableOverlaps},
    {"certificate table over a section's data",
     [](CertificateField f) {
         auto image = Signed(f);
         const size_t section = kPeOffset + 24 + (f == CertificateField::Pe32 ? 224 : 240);
         PutLe(image, kPeOffset + 6, 1, 2);
         PutLe(image, section + 16, 0x20, 4); // raw size
         // The raw data is 0x20 bytes long and starts 0x10 in front of the entry, so its last 0x10
         // bytes lie in the table.
         PutLe(image, section + 20, kEntryOffset - 0x10, 4);
         return image;
     },
     "abc", pe::Fault::TableOverlaps, pe::Fault::TableOverlaps},
    {"a second certificate entry",
     [](CertificateField f) {
         auto image = Signed(f);
         const uint32_t first = GetLe32(image, kEntryOffset);
         // Adds an entry of 16 bytes and lets the table cover it, so the table still closes the
         // file and the extra entry is what gets refused.
         image.resize(image.size() + 16, 0);
         PutLe(image, kEntryOffset + first, 16, 4);
         PutLe(image, DirectoryOf(f) + 4, first + 16, 4);
         return image;
     },
     "abc", pe::Fault::BadCertificate, pe::Fault::BadCertificate},
    {"signature longer than its entry",
     [](CertificateField f) {
         auto image = Signed(f);
         // The signature needs 12 + 0x0C00 bytes, 12 more than the entry now has. Directory and
         // file are cut to match, so the table's bounds still agree.
         PutLe(image, kEntryOffset, 0x0C00, 4);
         PutLe(image, DirectoryOf(f) + 4, 0x0C00, 4);
         image.resize(kEntryOffset + 0x0C00);
         return image;
     },
     "abc", pe::Fault::BadCertificate, pe::Fault::BadCertificate},
    {"DER length form 0x81",
     [](CertificateField f) {
         auto image = Signed(f);
         // 0x81 announces one length byte, where 0x82 announces two.
         PutSignature(image, kEntryOffset, 0x0C00, 0x30, 0x81);
         return image;
     },
     "abc", pe::Fault::DerHeader, pe::Fault::DerHeader},
    {"DER identifier 0x31",
     [](CertificateField f) {
         auto image = Signed(f);
         // 0x31 is a SET; a signature starts with 0x30, a SEQUENCE.
         PutSignature(image, kEntryOffset, 0x0C00, 0x31, 0x82);
         return image;
     },
     "abc", pe::Fault::DerHeader, pe::Fault::DerHeader},
    {"L mod 8 = 5", [](CertificateField f) { return SignedImage(f, 0x1A2D); }, "abc",
     pe::Fault::OverlappingTag, pe::Fault::None},
    {"a space", Signed, "a b", pe::Fault::ForbiddenCharacter, pe::Fault::None},
    {"a double quote", Signed, "a\"b", pe::Fault::ForbiddenCharacter, pe::Fault::None},
    {"a NUL byte", Signed, std::string("a\0b", 3), pe::Fault::ForbiddenCharacter, pe::Fault::None},
    {"32247 bytes", Signed, Filled(32247), pe::Fault::TooLongForCommandLine, pe::Fault::None},
    {"65535 bytes", Signed, Filled(65535), pe::Fault::TooLongForCommandLine, pe::Fault::None},
};

// Runs the table through SetTag and RemoveTag: the fault must be the listed one, and a refused
// edit must not have changed a byte.
TEST(TagWriter, RefusalsLeaveTheImageAlone) {
    for (const CertificateField field : kFields) {
        for (const auto& c : kRefusals) {
            SCOPED_TRACE(std::string(c.name) + " (" + LayoutName(field) + ")");
            const std::vector<uint8_t> original = c.build(field);
            std::vector<uint8_t> image = original;
            EXPECT_EQ(SetTag(image, c.text).fault(), c.setFault);
            if (c.setFault != pe::Fault::None) {
                EXPECT_EQ(image, original);
            }
            image = original;
            EXPECT_EQ(RemoveTag(image).fault(), c.removeFault);
            if (c.removeFault != pe::Fault::None) {
                EXPECT_EQ(image, original);
            }
        }
    }
}

// PutTag writes what SetTag refuses, up to what the format and the reader take.
TEST(TagPlanOfParts, RefusesWhatTheWholeFileRefuses) {
    for (const CertificateField field : kFields) {
        // The expected fault comes from the plan of the whole file, not from the table. The text
        // is "abc" for all rows, so those about a bad text test nothing but a good image here.
        for (const RefusalCase& refusal : kRefusals) {
            std::vector<uint8_t> image = refusal.build(field);
            const size_t field88 = kPeOffset + 88;
            // A right checksum keeps WrongChecksum, which the whole-file plan doesn't report, from
            // hiding the fault under test. Images too short for the field are left as they are.
            if (image.size() >= field88 + 4) {
                PutLe(image, field88, pe::ComputePeChecksum(image, field88), 4);
            }
            pe::SignedLayout layout;
            pe::Fault whole = pe::ReadSignedLayout(pe::MemorySource(ViewOf(image)), layout).fault();
            if (whole == pe::Fault::None) {
                pe::EditPlan plan;
                whole = pe::PlanTag(layout, "abc", plan).fault();
            }
            const std::string text = "abc";
            std::vector<uint8_t> edited;
            // The whole image is passed as the head, so a short head can't cause a difference.
            EXPECT_EQ(PlanFromParts(image, image.size(), &text, edited).fault(), whole)
                << refusal.name;
        }
    }
}

TEST(TagWriter, PutTagTakesAnyTextTheFormatHolds) {
    for (const CertificateField field : kFields) {
        SCOPED_TRACE(LayoutName(field));
        const std::vector<uint8_t> original = Signed(field);
        std::vector<uint8_t> image = original;
        // Far longer than SetTag takes. The limit is 65534, one below the largest number that two
        // length bytes can hold.
        ASSERT_TRUE(PutTag(image, Filled(65534)).ok());
        std::string read;
        ASSERT_TRUE(ReadTag(image, read));
        EXPECT_EQ(read, Filled(65534));
        image = original;
        EXPECT_EQ(PutTag(image, Filled(65535)).fault(), pe::Fault::TooLong);
        EXPECT_EQ(image, original);
        // A forbidden character is refused here too; PutTag is freer in length alone.
        EXPECT_EQ(PutTag(image, "a b").fault(), pe::Fault::ForbiddenCharacter);
        EXPECT_EQ(image, original);
    }
}

// Runs one of the stub's composers on a zeroed buffer, expects 0 for success and returns the text
// up to its first NUL. The common signature lets the test call all three composers alike.
std::u16string Composed(uint32_t (*compose)(char16_t*, const char16_t*, const char*),
                        const char16_t* workDir, const std::string& tag) {
    std::vector<char16_t> line(kLineCapacity, u'\0');
    EXPECT_EQ(compose(line.data(), workDir, tag.c_str()), 0u);
    return line.data();
}

// Fits ComposeInstallLine to that signature; it takes no working directory, so the parameter is
// ignored.
uint32_t ComposeInstall(char16_t* line, const char16_t*, const char* tag) {
    return ComposeInstallLine(line, RunMode{}, tag);
}

uint32_t ComposeCall(char16_t* line, const char16_t*, const char* tag) {
    return ComposeCallLine(line, tag);
}

// The limits hold for the lines the stub itself composes, from the longest working
// directory it starts a program from: at a limit every whole command line fits, a byte
// beyond it one does not.
TEST(TagLimits, MatchTheLongestCommandLinesOfTheStub) {
    // 3 characters for the root and 233 for the folder make 236. The assertions below show that
    // this is the longest: the setup program's path still fits, and with one more character
    // composing it fails.
    const std::u16string workDir = u"C:\\" + std::u16string(236 - 3, u'd');
    char16_t setupPath[261] = {};
    char16_t updaterPath[261] = {};
    ASSERT_EQ(ComposeProgramPath(workDir.c_str(), kSetupProgramName, setupPath), 0u);
    ASSERT_EQ(ComposeProgramPath(workDir.c_str(), kUpdaterProgramName, updaterPath), 0u);
    char16_t longer[261] = {};
    ASSERT_NE(ComposeProgramPath((workDir + u"d").c_str(), kSetupProgramName, longer), 0u)
        << "a longer working directory starts no program";
    const uint32_t setupLength = std::u16string(setupPath).size();
    const uint32_t updaterLength = std::u16string(updaterPath).size();

    const struct {
        const char* name;
        uint32_t commandLineLimit;
        uint32_t longestTag;
    } limits[] = {{"process command line", kProcessCommandLineLimit, kLongestDeliverableTag},
                  {"older shells", kOlderShellCommandLineLimit, kLongestTagForOlderShells}};
    for (const auto& limit : limits) {
        for (const uint32_t tagLength : {limit.longestTag, limit.longestTag + 1}) {
            SCOPED_TRACE(std::string(limit.name) + ", tag of " + std::to_string(tagLength));
            const std::string tag(tagLength, 't');
            // The setup program with its install line, then the updater with the trampoline line
            // and with the call line.
            const uint32_t lengths[] = {
                ProcessCommandLineLength(setupLength,
                                         Composed(ComposeInstall, workDir.c_str(), tag).size()),
                ProcessCommandLineLength(
                    updaterLength, Composed(ComposeTrampolineLine, workDir.c_str(), tag).size()),
                ProcessCommandLineLength(updaterLength,
                                         Composed(ComposeCall, workDir.c_str(), tag).size()),
            };
            const uint32_t longest = *std::max_element(std::begin(lengths), std::end(lengths));
            // Compares two truth values: at the limit the longest of the three lines must fit, and
            // one more byte must make it too long. So a limit that is too low fails as surely as
            // one that is too high.
            EXPECT_EQ(longest <= limit.commandLineLimit, tagLength == limit.longestTag) << longest;
        }
    }
}

} // namespace

} // namespace stubtool
