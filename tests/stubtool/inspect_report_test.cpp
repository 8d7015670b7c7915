/*
 * Builds small PE files in memory, carries them from bytes to PeImage to InspectModel, and looks
 * for expected pieces in the text report, the JSON report and the check output. The first tests
 * use ordinary stubs, with and without a signature and a tag. The next cover the helpers that
 * convert, escape and cut text. The last feed in directories and lists larger than the limits and
 * demand output that stays short and counts what it left out. The tests share no state, and the
 * limits come from named constants, though a few expected counts are written out as numbers.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "stubtool/inspect/inspect_check.h"
#include "stubtool/inspect/inspect_json.h"
#include "stubtool/inspect/inspect_report.h"
#include "stubtool/inspect/inspect_text.h"
#include "stubtool/tagging/tag_writer.h"
#include "tests/support/pe_test_image.h"

namespace stubtool {
namespace {

using namespace inspecttest;

// Composes the text report for one file. A failed read is recorded with EXPECT_TRUE, because a
// function that returns a value cannot use ASSERT; the report is still composed, so the caller's
// own checks then show what came out.
std::string Report(const Bytes& file) {
    PeImage image;
    const pe::Status read = ReadPeImage(ViewOf(file), image);
    EXPECT_TRUE(read) << read.sentence();
    return ComposeReport(ModelOf(image, ViewOf(file), ReaderFieldFor(ViewOf(file))));
}

TEST(InspectReport, ShowsWhatAStubCarries) {
    ImageBuilder builder;
    builder.items = GoodStubItems();
    // Two bytes are too few for a record and the language differs from that of the stub's other
    // resources, so this one item tests both the "not a record" line and the split of the
    // RT_RCDATA names by language.
    builder.items.push_back({Id(10), Id(1003), {'M', 'Z'}, Id(2052)});
    const std::string report = Report(builder.Build());
    // Each piece is searched for on its own, so the order of the sections is not checked here. The
    // string numbers follow from the block number: block 459 starts at (459 - 1) * 16 = 7328, so
    // index 2 in it is string 7330. Its length counts characters and not bytes: seven for the
    // Latin word and blank, and three more that take three UTF-8 bytes each, make 10.
    const char* const lines[] = {
        "kind:       PE32, machine 0x014c (Intel 386)\n",
        "subsystem:  2 (Windows GUI)\n",
        "  RT_STRING (6)       459 (language 0)\n",
        "  RT_ICON (3)         1-6 (language 0)\n",
        "  RT_GROUP_ICON (14)  25491 (language 0)\n",
        "  RT_RCDATA (10)      1000-1002 (language 0); 1003 (language 2052)\n",
        "  1000  record  readme.txt                   9 bytes\n",
        "  1002  record  OstrelUpdaterSetup.exe       8 bytes\n",
        "  1003  not a record, 2 bytes\n",
        "  7330  \"Ostrel \xE6\x9B\xB4\xE6\x96\xB0\xE5\x99\xA8\" (10 characters)\n",
        "  7331  \"\xE5\xAE\x89\xE8\xA3\x85", // the message, in UTF-8
        "manifest (RT_MANIFEST 1, 619 bytes):\n"
        "    <?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "    <assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\n"
        "      <dependency>\n",
        "  RT_ICON 1  48 x 48 at 8 bits   DIB 48 x 48 at 8 bits (40-byte header), 3752 bytes\n",
        "  RT_ICON 6  16 x 16 at 32 bits  DIB 16 x 16 at 32 bits (40-byte header), 1128 bytes\n",
        "signature:  none (no certificate table)\n",
        "tag:        none\n",
    };
    for (const char* line : lines) {
        EXPECT_NE(report.find(line), std::string::npos) << "missing:\n"
                                                        << line << "\nin:\n"
                                                        << report;
    }
}

TEST(InspectReport, ShowsTheSignatureAndTheTagOfEachLayout) {
    struct Case {
        const char* name;
        int signatureLength; // -1: unsigned
        const char* tag;     // null: none set; a '_' turns into a blank after tagging
        const char* signatureLine;
        const char* tagLine;
    };
    // The table size in the signed case is larger than the signature: 100 bytes and the 8-byte
    // certificate header make 108, which is padded to the next multiple of 8, 112. The offset
    // after it differs between PE32 and PE32+, so the expected line stops before the number.
    const Case cases[] = {
        {"unsigned", -1, nullptr, "none (no certificate table)", "none"},
        {"signed", 100, nullptr, "present (certificate table of 112 bytes at file offset", "none"},
        {"tagged", 100, "brand=ACME&lang=zh-CN", "present", "\"brand=ACME&lang=zh-CN\""},
        {"a tag the stub refuses", 100, "brand=A_B", "present",
         "present, but the stub ignores it (a blank or a double quote in it, or a length of "
         "65535)"},
    };
    for (PeKind kind : {PeKind::Pe32, PeKind::Pe32Plus}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (kind == PeKind::Pe32 ? " PE32" : " PE32+"));
            ImageBuilder builder;
            builder.kind = kind;
            builder.items = GoodStubItems();
            builder.signatureLength = c.signatureLength;
            Bytes file = builder.Build();
            if (c.tag != nullptr) {
                ASSERT_TRUE(SetTag(file, c.tag).ok());
                // Changing bytes in place keeps the tag's length, so the length fields written by
                // SetTag still hold. The last 24 bytes of the file are enough to reach the
                // underscore, since the tag lies at the file's end and "brand=A_B" has 9
                // characters.
                std::replace(file.end() - 24, file.end(), '_', ' ');
            }
            const std::string report = Report(file);
            EXPECT_NE(report.find(std::string("signature:  ") + c.signatureLine), std::string::npos)
                << report;
            // The line break is part of the search, so a tag line with anything after the expected
            // text fails. The signature line above is matched by its beginning alone.
            EXPECT_NE(report.find(std::string("tag:        ") + c.tagLine + "\n"),
                      std::string::npos)
                << report;
        }
    }
}

TEST(InspectReport, ASignatureThatPointsPastTheEndIsBroken) {
    ImageBuilder builder;
    builder.items = GoodStubItems();
    builder.signatureLength = 100;
    Bytes file = builder.Build();
    // The headers still announce 112 bytes of certificate table, but the file now ends 8 bytes
    // before the end of that table. The report must still give the announced size, marked as
    // broken.
    file.resize(file.size() - 8);
    EXPECT_NE(Report(file).find("signature:  broken (certificate table of 112 bytes at file "
                                "offset"),
              std::string::npos);
}

TEST(InspectText, ConvertsUtf16ToUtf8) {
    struct Case {
        std::u16string in;
        std::string out;
    };
    const Case cases[] = {
        {u"abc", "abc"},
        {u"\u00E9\u66F4", "\xC3\xA9\xE6\x9B\xB4"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
        {std::u16string(1, char16_t(0xD83D)) + u"x", "\xEF\xBF\xBDx"}, // lone high surrogate
        {std::u16string(1, char16_t(0xDE00)), "\xEF\xBF\xBD"},         // lone low surrogate
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utf16ToUtf8(c.in), c.out);
    }
}

TEST(InspectText, EscapesWhatCouldUpsetATerminal) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The backslash is doubled so that a name that really contains the four characters \x1B can be
    // told from an escaped ESC byte. Bytes that form no valid UTF-8 sequence are escaped one by
    // one, and so is a valid sequence that encodes a control character. The last input passes its
    // length, since a string built from the bare literal would end at the zero byte.
    const Case cases[] = {
        {"setup.exe", "setup.exe"},
        {"a\\b", "a\\\\b"},
        {"\x1B[2J", "\\x1B[2J"},
        {"line\nbreak\t", "line\\x0Abreak\\x09"},
        {"\x7F", "\\x7F"},
        {"\xE6\x9B\xB4\xE6\x96\xB0", "\xE6\x9B\xB4\xE6\x96\xB0"}, // well-formed UTF-8 stays
        {"\xC2\x9B", "\\xC2\\x9B"},                               // C1 control CSI
        {"\xC0\xAF", "\\xC0\\xAF"},                               // overlong '/'
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},                      // a surrogate
        {"\xE6\x9B", "\\xE6\\x9B"},                               // cut short
        {"\xFF", "\\xFF"},
        {std::string("a\0b", 3), "a\\x00b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EscapeForDisplay(c.in), c.out);
    }
}

TEST(InspectText, CutsLongTextsBetweenCharacters) {
    struct Case {
        std::string in;
        size_t limit;
        std::string characters; // FirstCharacters
        std::string bytes;      // FirstBytes
    };
    // The same limit counts characters for one function and bytes for the other, and neither may
    // split a character. With two 3-byte characters and a limit of 4, FirstCharacters keeps all 6
    // bytes, while FirstBytes has room for one character and stops after 3. With a limit of 1,
    // FirstBytes can keep nothing and returns an empty string.
    const Case cases[] = {
        {"abc", 3, "abc", "abc"},
        {"abcd", 3, "abc", "abc"},
        {"\xE6\x9B\xB4\xE6\x96\xB0", 1, "\xE6\x9B\xB4", ""},
        {"\xE6\x9B\xB4\xE6\x96\xB0", 4, "\xE6\x9B\xB4\xE6\x96\xB0", "\xE6\x9B\xB4"},
        {"\xFF\xFEx", 2, "\xFF\xFE", "\xFF\xFE"}, // bytes outside UTF-8 count one each
        {"a\xF0\x9F\x98\x80"
         "b",
         2, "a\xF0\x9F\x98\x80", "a"},
    };
    for (const Case& c : cases) {
        // One flag serves both calls, so each check must come directly after its own call. The two
        // answers differ for the 6-byte text with limit 4: not cut by characters, but cut by
        // bytes.
        bool cut = false;
        EXPECT_EQ(FirstCharacters(c.in, c.limit, cut), c.characters) << c.in;
        EXPECT_EQ(cut, c.characters.size() < c.in.size());
        EXPECT_EQ(FirstBytes(c.in, c.limit, cut), c.bytes) << c.in;
        EXPECT_EQ(cut, c.in.size() > c.limit);
    }
    bool cut = false;
    const std::u16string pair = u"ab\U0001F600";
    // The text has four units, the last two being a surrogate pair. A limit of 3 falls inside the
    // pair, so its first half is dropped too and two units remain.
    EXPECT_EQ(FirstUnits(pair, 3, cut), u"ab");
    EXPECT_TRUE(cut);
    // The flag is still true from the call before, so the check below also shows that a call which
    // cuts nothing clears it.
    EXPECT_EQ(FirstUnits(pair, 4, cut), pair);
    EXPECT_FALSE(cut);
    // Without a second argument the limit is 64, and a text of exactly 64 characters gets no dots.
    EXPECT_EQ(ShownText(std::string(70, 'n')), std::string(64, 'n') + "...");
    EXPECT_EQ(ShownText(std::string(64, 'n')), std::string(64, 'n'));
    // The limit applies before escaping: two units are kept, and they become eight characters of
    // output.
    EXPECT_EQ(ShownText(std::u16string(65, u'\x01'), 2), "\\x01\\x01...");
}

// Everything inspect says about one file: the text report, the JSON report parsed back,
// and the check of both scopes as --check prints it.
struct Said {
    std::string text;
    nlohmann::json json;
    // Taken from the serialized text, because the parsed value no longer tells how large the
    // report was.
    size_t jsonSize = 0;
    std::string check;
    size_t violationCount = 0;
};

// Makes all three outputs from one model, so their counts can be compared. A Violation can hold a
// pointer to a Resource, so the violations are used up here while the model lives, and the result
// carries strings and numbers alone.
Said Inspect(const Bytes& file) {
    PeImage image;
    const pe::Status read = ReadPeImage(ViewOf(file), image);
    EXPECT_TRUE(read) << read.sentence();
    const InspectModel model = ModelOf(image, ViewOf(file), ReaderFieldFor(ViewOf(file)));
    Said said;
    said.text = ComposeReport(model);
    const std::vector<Violation> violations = CheckStub(model, CheckScope::ProductStub);
    // The full count, taken before ComposeCheck shortens the list. The tests subtract
    // kMaxSentences from it to get the number in the "more violations" line.
    said.violationCount = violations.size();
    said.check = ComposeCheck(violations);
    const std::string json = ComposeJsonReport(model, "stub.exe", &violations);
    said.jsonSize = json.size();
    // The parser throws on malformed JSON, including strings that are not UTF-8, so a report
    // broken by a badly cut name fails the test here.
    said.json = nlohmann::json::parse(json);
    return said;
}

// A resource directory that names much with little: one RT_RCDATA type whose `entries`
// entries all carry one string name of `nameUnits` units and lead to one directory of
// languages (reached a second time from each entry after the first), or, `languages`,
// one name whose `entries` languages all lead to one data entry outside the file.
Bytes SharedNameFlood(size_t entries, size_t nameUnits, bool languages) {
    const size_t names = languages ? 1 : entries;
    const size_t languageCount = languages ? entries : 1;
    // The parts follow each other without gaps. A directory takes 16 bytes and each of its entries
    // 8, so the root with one entry ends at 16 + 8 = 0x18. For two entries sharing one directory,
    // the language directory starts at 24 + 16 + 16 = 56, the data entry at 56 + 16 + 8 = 80, and
    // the name at 80 + 16 = 96.
    const size_t typeDirectory = 0x18;
    const size_t languageDirectory = typeDirectory + 16 + 8 * names;
    const size_t dataEntry = languageDirectory + 16 + 8 * languageCount;
    const size_t name = dataEntry + 16;
    Bytes section;
    PutLe(section, 14, 1, 2); // the root: one numbered entry
    PutLe(section, 16, 10, 4);
    // The top bit of an entry's second field says that the offset leads to another directory and
    // not to a data entry. The offset counts from the start of the section's resource directory.
    PutLe(section, 20, 0x80000000u | typeDirectory, 4);
    // Offset 12 of a directory counts the entries named by a string, and offset 14 those with a
    // number. The names here are strings, so this count goes to 12, unlike that of the root and of
    // the languages.
    PutLe(section, typeDirectory + 12, names, 2);
    for (size_t i = 0; i < names; ++i) {
        // In the first field the top bit marks an offset to a string name. Each entry points to
        // the same string, so one copy in the file stands for as many names as there are entries.
        PutLe(section, typeDirectory + 16 + 8 * i, 0x80000000u | name, 4);
        PutLe(section, typeDirectory + 20 + 8 * i, 0x80000000u | languageDirectory, 4);
    }
    PutLe(section, languageDirectory + 14, languageCount, 2);
    for (size_t i = 0; i < languageCount; ++i) {
        // The languages are numbered from 0, so they are distinct and in rising order. The second
        // field has no top bit and leads to the one data entry.
        PutLe(section, languageDirectory + 16 + 8 * i, i, 4);
        PutLe(section, languageDirectory + 20 + 8 * i, dataEntry, 4);
    }
    // An address far beyond the image's section, with a size of 16, so the data cannot be found in
    // the file and the reader has a problem to report.
    PutLe(section, dataEntry, 0x7FFF0000, 4);
    PutLe(section, dataEntry + 4, 16, 4);
    // The length in front of the name has two bytes, so nameUnits must not exceed 65,535.
    PutLe(section, name, nameUnits, 2);
    for (size_t i = 0; i < nameUnits; ++i) {
        PutLe(section, name + 2 + 2 * i, 'A', 2);
    }
    ImageBuilder builder; // headers and a section for an empty directory, then this one
    Layout layout;
    Bytes file = builder.Build(&layout);
    // Drops the builder's own section contents and keeps the headers before them. The flood then
    // takes that place, and the sizes in the headers must follow: the section's virtual size, its
    // raw size and the size of the resource directory.
    file.resize(kSectionFileOffset);
    PutBytes(file, kSectionFileOffset, section);
    PutLe(file, layout.sectionHeader + 8, section.size(), 4);
    PutLe(file, layout.sectionHeader + 16, section.size(), 4);
    PutLe(file, layout.resourceDirectoryEntry + 4, section.size(), 4);
    return file;
}

// Once 18,000 sentences repeating a 40 KB name made hundreds of megabytes of report.
TEST(InspectBounds, AHostileDirectoryGetsAShortReport) {
    constexpr size_t kEntries = kMaxListed + 44;
    constexpr size_t kSmall = 64 * 1024;
    for (const bool languages : {false, true}) {
        SCOPED_TRACE(languages ? "languages leading outside the file" : "a shared directory");
        // Names as long as the reader's budget for names lets every entry keep its own.
        const Said said = Inspect(SharedNameFlood(kEntries, 3000, languages));
        const std::string name = "\"" + std::string(kMaxNameShown, 'A') + "...\"";
        // Both shapes give one problem per entry. With a shared directory, the first entry reports
        // the data outside the file and each later one reports the directory reached again; with
        // many languages, each reports its data.
        const std::string more = "and " + std::to_string(kEntries - kMaxSentences) + " more";
        EXPECT_LT(said.text.size(), kSmall);
        EXPECT_LT(said.check.size(), kSmall);
        // The shared directory yields one resource, whereas the languages yield kMaxListed listed
        // resources that each repeat the shortened name, so the JSON may be twice as large there.
        EXPECT_LT(said.jsonSize, languages ? 2 * kSmall : kSmall);
        EXPECT_NE(said.text.find("problems:\n  RT_RCDATA " + name), std::string::npos) << said.text;
        const std::string last = "\n  " + more + "\n";
        // The problems come last in the report, so it must end with the line that counts the
        // omitted ones.
        EXPECT_EQ(said.text.substr(said.text.size() - last.size()), last);
        EXPECT_NE(said.check.find("\nand " + std::to_string(said.violationCount - kMaxSentences) +
                                  " more violations\ncheck: failed\n"),
                  std::string::npos)
            << said.check;
        EXPECT_EQ(said.json["problems"].size(), kMaxSentences);
        EXPECT_EQ(said.json["problems_omitted"], kEntries - kMaxSentences);
        EXPECT_EQ(said.json["violations_omitted"], said.violationCount - kMaxSentences);
        // JSON carries the same shortened name with its dots, but without the quotation marks that
        // the text report puts around it.
        EXPECT_EQ(said.json["resources"][0]["name"], name.substr(1, name.size() - 2));
        if (languages) {
            EXPECT_EQ(said.json["resources"].size(), kMaxListed);
            EXPECT_EQ(said.json["resources_omitted"], kEntries - kMaxListed);
            EXPECT_EQ(said.json["payload_omitted"], kEntries - kMaxListed);
            // The type and then each language's one run take two of the budget.
            const size_t shown = kMaxNameRuns / 2;
            EXPECT_NE(said.text.find(" (language " + std::to_string(shown - 1) + "); and " +
                                     std::to_string(kEntries - shown) + " more languages\n"),
                      std::string::npos)
                << said.text;
        }
    }
}

// Entries that share one long name: the reader stops once their copies would pass its
// budget for names, so neither time nor memory grows with entries times the name's length.
TEST(InspectBounds, EntriesSharingALongNameStopTheReader) {
    constexpr size_t kNameUnits = 40000;
    const Said said = Inspect(SharedNameFlood(18000, kNameUnits, false));
    // Whole copies of the name that fit into the budget. The entry after them ends the walk, so
    // the expected problems come to read + 1 in all, whether listed or counted as omitted; a
    // missing "problems_omitted" counts as 0. Unbounded, 18,000 copies of 40,000 units would be
    // 720 million units from a file of well under a megabyte.
    const size_t read = pe::kMaxResourceNameUnits / kNameUnits;
    EXPECT_EQ(said.json["resources"].size(), 1u); // one directory, reached once
    // Its data lies outside the file; each other entry read reaches the directory again;
    // then the budget ends the walk.
    EXPECT_EQ(said.json["problems"].size() + said.json.value("problems_omitted", size_t{0}),
              1 + (read - 1) + 1);
    EXPECT_NE(said.text.find("names hold more than " + std::to_string(pe::kMaxResourceNameUnits) +
                             " characters in all; the rest is not read"),
              std::string::npos)
        << said.text;
}

// A file with more of everything than the reports list: each list stops at its limit and
// says how many it left out.
TEST(InspectBounds, EachListSaysHowManyItLeavesOut) {
    ImageBuilder builder;
    builder.items = GoodStubItems();
    constexpr size_t kRecords = kMaxListed + 44;
    for (size_t i = 0; i < kRecords; ++i) { // every other ID, so each is a run of its own
        builder.items.push_back({Id(10), Id(static_cast<uint16_t>(2000 + 2 * i)),
                                 RecordBytes("f" + std::to_string(i), "x")});
    }
    const std::string manifest(kMaxManifestShown + 100, 'm');
    // These are kMaxBlocks + 1 manifests on top of RT_MANIFEST 1, so two are over the limit.
    for (uint16_t id = 2; id <= kMaxBlocks + 2; ++id) {
        builder.items.push_back({Id(24), Id(id), Bytes(manifest.begin(), manifest.end())});
    }
    builder.items.push_back(
        {Id(14), Id(1),
         IconGroupBytes(std::vector<GroupEntry>(kMaxListed + 3, GroupEntry{16, 8, 40, 1}))});
    // Index 2 of the string block, nine units longer than the text limit. The report must still
    // give the full length, 256 + 9 = 265, next to the shortened text.
    builder.items[0].data = StringBlockBytes({{2, std::u16string(kMaxTextShown + 9, u'x')}});
    const Said said = Inspect(builder.Build());
    const char* const lines[] = {
        ", and 247 more (language 0)\n", // 10 of the budget go to the types before
        "  and 47 more\nstrings:",       // the payload: 3 of the good stub and kRecords
        "\""
        "xxxxxxxxxxxxxxxx",
        "xxxx...\" (265 characters)\n",
        "    mmmmmmmm",
        "\n    and 100 more bytes\nmanifest (",
        "manifest:   and 2 more\n", // RT_MANIFEST 1, then kMaxBlocks + 1 more
        "  RT_ICON 1  16 x 16 at 8 bits   DIB 48 x 48",
        "  and 3 more\nsignature:",
    };
    for (const char* line : lines) {
        EXPECT_NE(said.text.find(line), std::string::npos) << "missing:\n"
                                                           << line << "\nin:\n"
                                                           << said.text;
    }
    EXPECT_EQ(said.json["payload"].size(), kMaxListed);
    EXPECT_EQ(said.json["payload_omitted"], kRecords + 3 - kMaxListed);
    EXPECT_EQ(said.json["strings"][0]["length"], kMaxTextShown + 9);
    EXPECT_EQ(said.json["strings"][0]["text"], std::string(kMaxTextShown, 'x') + "...");
    EXPECT_EQ(said.json["manifests"].size(), kMaxBlocks);
    EXPECT_EQ(said.json["manifests_omitted"], 2);
    // Index 0 is the stub's own short manifest, so index 1 is the first of the long ones. In the
    // same way the second icon group below is the one added here.
    EXPECT_EQ(said.json["manifests"][1]["text"], manifest.substr(0, kMaxManifestShown) + "...");
    EXPECT_EQ(said.json["icons"][1]["images"].size(), kMaxListed);
    EXPECT_EQ(said.json["icons"][1]["images_omitted"], 3);
    // The file is well formed, and a count of omitted items appears in the JSON when something was
    // left out.
    EXPECT_FALSE(said.json.contains("problems_omitted"));
}

TEST(InspectBounds, TheCheckPrintsTheFirstViolationsAndCountsTheRest) {
    EXPECT_EQ(ComposeCheck({}), "check: ok\n");
    Violation count;
    count.kind = ViolationKind::ProductCount;
    count.values = {5};
    Violation missing;
    missing.kind = ViolationKind::ManifestMissing;
    EXPECT_EQ(ComposeCheck({count, missing}),
              "violation: the payload holds 5 resources, not the product's 44\n"
              "violation: RT_MANIFEST 1 is missing\ncheck: failed\n");
    Resource resource;
    resource.type = ResourceKey::Number(kRtManifest);
    resource.name = ResourceKey::Number(1);
    Violation rule;
    rule.kind = ViolationKind::ManifestRule;
    rule.resource = &resource;
    // The text alone just fits the limit. The 15 characters of "RT_MANIFEST 1: " in front push the
    // sentence over it, so the last 15 are cut and dots follow. The leading "violation: " is not
    // counted.
    rule.text = std::string(kMaxSentenceShown, 'v');
    const std::vector<Violation> many(kMaxSentences + 5, rule);
    const std::string check = ComposeCheck(many);
    const std::string shown = ("RT_MANIFEST 1: " + rule.text).substr(0, kMaxSentenceShown);
    const std::string first = "violation: " + shown + "...\n";
    EXPECT_EQ(check.substr(0, first.size()), first);
    // The closing two lines have 22 and 14 characters with their line breaks, 36 together; the
    // rest must be exactly kMaxSentences equal lines.
    EXPECT_EQ(check.size(), kMaxSentences * first.size() + 36);
    EXPECT_EQ(check.substr(check.size() - 36), "and 5 more violations\ncheck: failed\n");
}

} // namespace

} // namespace stubtool
