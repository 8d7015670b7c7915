/*
 * Builds small PE images in memory, overwrites chosen fields at the offsets the builder reports,
 * and checks what ReadPeImage makes of them. Damage is met at two levels: headers that do not hold
 * together make the read fail with a fault, while damage in the resource directory leaves the read
 * successful and is listed in the image's problems. The last two tests also send cut and randomly
 * damaged files through the model, the checks and the text report. Resources point into the file's
 * bytes, so a file must outlive the image and the model made from it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "stubtool/inspect/inspect_check.h"
#include "stubtool/inspect/inspect_pe.h"
#include "stubtool/inspect/inspect_report.h"
#include "tests/support/pe_test_image.h"

namespace stubtool {
namespace {

using namespace inspecttest;

// A resource as the tests compare it: its three keys spelled out and its bytes.
struct Seen {
    // Such as "RT_STRING 459 language 1033".
    std::string keys;
    Bytes data;

    // Lets whole lists be compared with EXPECT_EQ, where the order of the resources counts too.
    bool operator==(const Seen& other) const { return keys == other.keys && data == other.data; }
};

std::vector<Seen> SeenResources(const PeImage& image) {
    std::vector<Seen> seen;
    for (const Resource& resource : image.resources) {
        Bytes data;
        // Null data leaves the bytes empty but keeps the keys, so the resource still counts in a
        // comparison. It then looks like an empty resource; only the image's problems tell the two
        // apart.
        if (resource.data != nullptr) {
            data.assign(resource.data, resource.data + resource.size);
        }
        seen.push_back({DescribeResource(resource, true), data});
    }
    return seen;
}

// Looks for part of a sentence, so that a test can name the kind of problem without repeating the
// resource or address it is worded with.
bool HasProblem(const PeImage& image, const std::string& words) {
    for (const ResourceProblem& problem : image.problems) {
        if (ProblemSentence(problem).find(words) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Joins the problems, one to a line, for the message of a failed expectation.
std::string Problems(const PeImage& image) {
    std::string all;
    for (const ResourceProblem& problem : image.problems) {
        all += ProblemSentence(problem) + "\n";
    }
    return all;
}

// Each violation is worded from the values it keeps, which point into the file.
void WordEveryViolation(const InspectModel& model) {
    for (const Violation& violation : CheckStub(model, CheckScope::ProductStub)) {
        // The call matters more than the result: wording the sentence reads through the kept
        // pointers, which is where a stray one would show.
        EXPECT_FALSE(ViolationSentence(violation).empty());
    }
}

// Every resource the reader hands out must lie within the file it was given.
void ExpectDataInside(const PeImage& image, const Bytes& file) {
    for (const Resource& resource : image.resources) {
        // Without bytes there is nothing to read, so the pointer is not held to any range.
        if (resource.data == nullptr || resource.size == 0) {
            continue;
        }
        EXPECT_GE(resource.data, file.data());
        // Equality is allowed, since a resource may end with the file's last byte.
        EXPECT_LE(resource.data + resource.size, file.data() + file.size());
    }
}

// Resources with a named type, a named resource and two languages, so that every kind of
// key and every level of the directory is met.
std::vector<Item> MixedItems() {
    // The two languages of RT_STRING 459 share one name entry, and 1001 is empty without being
    // damaged. The hostile cases rely on this order: CONFIG must stay the third type.
    return {
        {Id(10), Id(1000), {'a', 'b', 'c'}},
        {Id(10), Id(1001), {}},
        {Id(6), Id(459), {1, 2, 3, 4}},
        {Id(6), Id(459), {5, 6}, Id(1033)},
        {Named(u"CONFIG"), Named(u"Main"), {'x'}},
    };
}

TEST(InspectPe, ReadsHeadersAndResourcesOfBothLayouts) {
    struct Case {
        PeKind kind;
        uint16_t machine;
        uint16_t subsystem;
    };
    // The resources are expected in the order of MixedItems, type 10 before type 6, and not sorted
    // by ID. Items given without a language have language 0.
    const std::vector<Seen> expected = {
        {"RT_RCDATA 1000 language 0", {'a', 'b', 'c'}}, {"RT_RCDATA 1001 language 0", {}},
        {"RT_STRING 459 language 0", {1, 2, 3, 4}},     {"RT_STRING 459 language 1033", {5, 6}},
        {"type \"CONFIG\" \"Main\" language 0", {'x'}},
    };
    // Machine and subsystem differ between the two cases, so a fixed value could not pass both.
    // The layouts also place the data directories differently: the resource entry, index 2, starts
    // at 96 + 16 = 112 in a PE32 optional header and at 112 + 16 = 128 in a PE32+ one.
    for (const Case& c : {Case{PeKind::Pe32, 0x014C, 2}, Case{PeKind::Pe32Plus, 0x8664, 3}}) {
        ImageBuilder builder;
        builder.kind = c.kind;
        builder.machine = c.machine;
        builder.subsystem = c.subsystem;
        builder.items = MixedItems();
        const Bytes file = builder.Build();
        PeImage image;
        const pe::Status read = ReadPeImage(ViewOf(file), image);
        ASSERT_TRUE(read) << read.sentence();
        EXPECT_EQ(image.kind, c.kind);
        EXPECT_EQ(image.machine, c.machine);
        EXPECT_EQ(image.subsystem, c.subsystem);
        EXPECT_EQ(SeenResources(image), expected);
        EXPECT_TRUE(image.problems.empty()) << Problems(image);
    }
}

TEST(InspectPe, ReadsTheCertificateTableOfEachLayout) {
    for (PeKind kind : {PeKind::Pe32, PeKind::Pe32Plus}) {
        ImageBuilder builder;
        builder.kind = kind;
        builder.items = MixedItems();
        // The same image without a signature shows where the table must start: it is appended, so
        // its offset is the unsigned size and its size is all that follows.
        const Bytes unsigned_ = builder.Build();
        builder.signatureLength = 100;
        const Bytes file = builder.Build();
        PeImage image;
        const pe::Status read = ReadPeImage(ViewOf(file), image);
        ASSERT_TRUE(read) << read.sentence();
        EXPECT_EQ(image.certificates.offset, unsigned_.size());
        EXPECT_EQ(image.certificates.size, file.size() - unsigned_.size());
    }
}

// A way to damage a good image and a part of the sentence the refusal must give.
struct RefusalCase {
    const char* name;
    std::function<void(Bytes&, const Layout&)> bend;
    const char* error;
};

TEST(InspectPe, RefusesWhatIsNoPeImage) {
    // Offset 60 holds e_lfanew. With 0xFFFFFFF0 there, adding a header size in 32 bits would wrap
    // round to a small offset; size - 4 leaves room for the signature but not for the header
    // behind it. From the PE signature, offset 6 is the number of sections and offset 20 the size
    // of the optional header. 0xFFFF sections of 40 bytes would need over 2.5 MB.
    const RefusalCase cases[] = {
        {"empty file", [](Bytes& f, const Layout&) { f.clear(); }, "no MZ"},
        {"shorter than the MZ header", [](Bytes& f, const Layout&) { f.resize(40); }, "no MZ"},
        {"ZM", [](Bytes& f, const Layout&) { f[0] = 'Z', f[1] = 'M'; }, "no MZ"},
        {"e_lfanew past the end", [](Bytes& f, const Layout&) { PutLe(f, 60, 0xFFFFFFF0, 4); },
         "no PE signature"},
        {"e_lfanew at the last bytes",
         [](Bytes& f, const Layout&) { PutLe(f, 60, f.size() - 4, 4); }, "no PE signature"},
        {"PE signature PF", [](Bytes& f, const Layout&) { f[kPeOffset + 1] = 'F'; },
         "no PE signature"},
        {"ROM optional header",
         [](Bytes& f, const Layout& at) { PutLe(f, at.optionalHeader, 0x107, 2); },
         "neither PE32 nor PE32+"},
        {"optional header too small for its fields",
         [](Bytes& f, const Layout&) { PutLe(f, kPeOffset + 20, 64, 2); },
         "optional header does not lie"},
        {"optional header larger than the file",
         [](Bytes& f, const Layout&) { PutLe(f, kPeOffset + 20, 0xFFFF, 2); },
         "optional header does not lie"},
        {"section table past the end",
         [](Bytes& f, const Layout&) { PutLe(f, kPeOffset + 6, 0xFFFF, 2); },
         "section table does not lie"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        ImageBuilder builder;
        builder.items = MixedItems();
        Layout layout;
        // Built afresh for each case, so that one case's damage does not carry over to the next.
        Bytes file = builder.Build(&layout);
        c.bend(file, layout);
        PeImage image;
        const pe::Status read = ReadPeImage(ViewOf(file), image);
        // The fault is the same for every case; only the sentence tells which check refused the
        // file.
        EXPECT_EQ(read.fault(), pe::Fault::NotPeImage);
        EXPECT_NE(read.sentence().find(c.error), std::string::npos) << read.sentence();
    }
}

TEST(InspectPe, DataDirectoriesBeyondTheHeaderDoNotExist) {
    ImageBuilder builder;
    builder.items = MixedItems();
    Layout layout;
    Bytes file = builder.Build(&layout);
    // The count claims every directory, but the header only has room for the first two:
    // the resource directory's entry (index 2) lies outside it.
    PutLe(file, layout.optionalHeader + 92, 0xFFFFFFFF, 4);
    // The header now ends at 112, just where the resource entry would begin. The section table is
    // found by this size as well, so it moves onto the old directory entries, and the read must
    // still succeed.
    PutLe(file, kPeOffset + 20, 96 + 2 * 8, 2);
    PeImage image;
    const pe::Status read = ReadPeImage(ViewOf(file), image);
    ASSERT_TRUE(read) << read.sentence();
    // A missing resource directory is a normal state: no resources, and no problem either.
    EXPECT_TRUE(image.resources.empty());
    EXPECT_TRUE(image.problems.empty()) << "looked for resources: " << Problems(image);
}

// Shaped like RefusalCase, but the words are sought in the image's problems, because the read
// itself must succeed.
struct HostileCase {
    const char* name;
    std::function<void(Bytes&, const Layout&)> bend;
    const char* problem;
};

TEST(InspectPe, NamesWhatItCannotReadInAHostileResourceDirectory) {
    // The top bit of an entry's second field says that it leads to a directory; the other 31 bits
    // are an offset from the root. The bit alone therefore means the root itself.
    constexpr uint32_t kDirectory = 0x80000000;
    // An entry is 8 bytes: its name or ID, then at offset 4 where it leads. A data entry starts
    // with the RVA, followed by the size. Offsets such as 0x7FFFFFF0 and the size 0xFFFFFFFF lie
    // close to the limits of 31 and 32 bits, where a careless sum would wrap and seem to fit.
    const HostileCase cases[] = {
        {"a type that leads back to the root",
         [&](Bytes& f, const Layout& at) { PutLe(f, at.firstTypeEntry + 4, kDirectory, 4); },
         "reached a second time"},
        {"a name that leads back to the root",
         [&](Bytes& f, const Layout& at) { PutLe(f, at.firstNameEntry + 4, kDirectory, 4); },
         "reached a second time"},
        {"a language that leads to a directory",
         [&](Bytes& f, const Layout& at) {
             PutLe(f, at.firstLanguageEntry + 4, kDirectory | 16, 4);
         },
         "a directory stands where data belongs"},
        {"a type that leads to data",
         [](Bytes& f, const Layout& at) { PutLe(f, at.firstTypeEntry + 4, 0x30, 4); },
         "data stands where a directory belongs"},
        {"a directory far past the end",
         [&](Bytes& f, const Layout& at) {
             PutLe(f, at.firstTypeEntry + 4, kDirectory | 0x7FFFFFF0, 4);
         },
         "its directory lies outside the file"},
        {"more entries than the section holds",
         [](Bytes& f, const Layout& at) { PutLe(f, at.root + 14, 0xFFFF, 2); },
         "entries lie outside the file"},
        {"a data entry past the end",
         [](Bytes& f, const Layout& at) { PutLe(f, at.firstLanguageEntry + 4, 0x7FFFFFF0, 4); },
         "data entry lies outside the file"},
        {"data past the section",
         [](Bytes& f, const Layout& at) { PutLe(f, at.firstDataEntry, kSectionRva + 0x10000, 4); },
         "do not lie within the file"},
        {"data longer than the section",
         [](Bytes& f, const Layout& at) { PutLe(f, at.firstDataEntry + 4, 0xFFFFFFFF, 4); },
         "do not lie within the file"},
        {"data below every section",
         [](Bytes& f, const Layout& at) { PutLe(f, at.firstDataEntry, 0x10, 4); },
         "do not lie within the file"},
        {"a resource directory in no section",
         [](Bytes& f, const Layout& at) { PutLe(f, at.resourceDirectoryEntry, 0x10, 4); },
         "the resource directory at RVA 0x10 lies outside the file"},
        {"a section whose bytes lie past the end",
         [](Bytes& f, const Layout& at) { PutLe(f, at.sectionHeader + 20, 0x7FFFFF00, 4); },
         "the resource directory at RVA 0x3000 lies outside the file"},
        {"a string name past the end",
         [](Bytes& f, const Layout& at) {
             const size_t third = at.firstTypeEntry + 2 * 8;
             // A failed ASSERT leaves only this lambda; the case then goes on with an unbent file
             // and fails for want of the problem.
             ASSERT_NE(GetLe32(f, third) & 0x80000000, 0u) << "the third type is named";
             // The top bit marks a string name here, so this is a string at offset 0x7FFFFFF0.
             PutLe(f, third, 0xFFFFFFF0, 4);
         },
         "an entry's name lies outside the file"},
        {"a string name longer than the section",
         [](Bytes& f, const Layout& at) { PutLe(f, at.firstNameString, 0xFFFF, 2); },
         "an entry's name lies outside the file"},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        ImageBuilder builder;
        builder.items = MixedItems();
        Layout layout;
        Bytes file = builder.Build(&layout);
        c.bend(file, layout);
        PeImage image;
        const pe::Status read = ReadPeImage(ViewOf(file), image);
        ASSERT_TRUE(read) << read.sentence();
        EXPECT_TRUE(HasProblem(image, c.problem)) << Problems(image);
        // Whatever is still handed out beside the problem must be sound as well.
        ExpectDataInside(image, file);
    }
}

TEST(InspectPe, StopsAfterTheMostEntriesItReads) {
    ImageBuilder builder;
    Layout layout;
    Bytes file = builder.Build(&layout);
    // A root that claims 2 x 65535 entries, each of which leads nowhere useful.
    const size_t sectionSize = 16 + 2 * 0xFFFF * 8;
    file.resize(kSectionFileOffset + sectionSize, 0);
    // Both the virtual size (offset 8) and the raw size (offset 16) grow, so that the claimed
    // entries lie within the section and the limit on entries, not a bounds check, is what stops
    // the reader.
    PutLe(file, layout.sectionHeader + 8, sectionSize, 4);
    PutLe(file, layout.sectionHeader + 16, sectionSize, 4);
    // Named and ID entries are counted in separate 16-bit fields. One field reaches 65535 at most,
    // so it takes both to pass the limit of 65536.
    PutLe(file, layout.root + 12, 0xFFFF, 2);
    PutLe(file, layout.root + 14, 0xFFFF, 2);
    PeImage image;
    const pe::Status read = ReadPeImage(ViewOf(file), image);
    ASSERT_TRUE(read) << read.sentence();
    EXPECT_TRUE(HasProblem(image, "lists more than 65536 entries; the rest is not read"));
}

// Tries every shorter length, from the empty file to one byte missing. A cut may be refused, may
// give problems, or may go unnoticed, but in that last case the resources must be those of the
// whole file.
TEST(InspectPe, ACutFileNeverGivesADifferentListWithoutAProblem) {
    ImageBuilder builder;
    builder.items = MixedItems();
    const Bytes whole = builder.Build();
    PeImage full;
    const pe::Status read = ReadPeImage(ViewOf(whole), full);
    ASSERT_TRUE(read) << read.sentence();
    for (size_t length = 0; length < whole.size(); ++length) {
        // A copy of exactly `length` bytes, so that the sanitizers see every over-read.
        const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
        PeImage image;
        if (!ReadPeImage(ViewOf(cut), image)) {
            continue;
        }
        ExpectDataInside(image, cut);
        const InspectModel model = ModelOf(image, ViewOf(cut), CertificateField::Pe32);
        WordEveryViolation(model);
        // The text is dropped; composing it is what makes the report read the resources' contents.
        ComposeReport(model);
        if (image.problems.empty()) {
            ASSERT_EQ(SeenResources(image), SeenResources(full)) << "cut at " << length;
        }
    }
}

// The checks and the report read the resources' contents too: a damaged stub must give
// violations and a report, never a read outside the file (the sanitizer build sees those).
TEST(InspectPe, RandomDamageNeverLeadsOutsideTheFile) {
    ImageBuilder builder;
    builder.items = GoodStubItems();
    builder.items.push_back({Named(u"CONFIG"), Named(u"Main"), {'x'}});
    builder.signatureLength = 40;
    Layout layout;
    const Bytes whole = builder.Build(&layout);
    // A fixed seed repeats the same damage on every run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 random(20240611);
    // Starts at the optional header, so the MZ header, the PE signature and the file header stay
    // whole and more rounds get as far as the resources. The range includes both ends, hence the -
    // 1.
    std::uniform_int_distribution<size_t> position(layout.optionalHeader, whole.size() - 1);
    std::uniform_int_distribution<int> value(0, 255);
    for (int round = 0; round < 3000; ++round) {
        Bytes file = whole;
        // One to eight bytes: round 0 changes one, round 7 eight, round 8 one again. A byte may be
        // hit twice or get the value it had.
        for (int i = 0; i < 1 + round % 8; ++i) {
            file[position(random)] = static_cast<uint8_t>(value(random));
        }
        PeImage image;
        // A refusal is a fair answer to damage, and so is a read without problems, since the bytes
        // hit may not matter to the reader.
        if (ReadPeImage(ViewOf(file), image)) {
            ExpectDataInside(image, file);
            const InspectModel model = ModelOf(image, ViewOf(file), CertificateField::Pe32);
            WordEveryViolation(model);
            ComposeReport(model);
        }
    }
}

} // namespace

} // namespace stubtool
