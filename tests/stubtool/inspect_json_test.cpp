// inspect --json, read back with a JSON parser: the facts of the text report under their
// field names, and every text escaped so that it parses and means what the file holds.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "stubtool/inspect/inspect_json.h"
#include "stubtool/tagging/tag_writer.h"
#include "tests/support/pe_test_image.h"

namespace stubtool {
namespace {

using namespace inspecttest;
using nlohmann::json;

// Takes a file through the whole path: read, model, check, compose, parse. The violations are
// computed on every call but reach the composer only when check is true; otherwise it gets null
// and the report must carry no check fields. The EXPECT lines record a failure and go on, so a
// faulty report is still parsed.
json ParsedReport(const Bytes& file, bool check = false) {
    PeImage image;
    const pe::Status read = ReadPeImage(ViewOf(file), image);
    EXPECT_TRUE(read) << read.sentence();
    const InspectModel model = ModelOf(image, ViewOf(file), ReaderFieldFor(ViewOf(file)));
    const std::vector<Violation> violations = CheckStub(model, CheckScope::AnyStub);
    // The path holds U+6587 in UTF-8, so even a stub with plain contents gives the composer
    // something to escape and the ASCII test below something to find.
    const std::string text =
        ComposeJsonReport(model, "dir/\xE6\x96\x87 stub.exe", check ? &violations : nullptr);
    // The cast matters where char is signed: a byte such as 0xE6 would be negative there and count
    // as less than 0x80.
    EXPECT_TRUE(std::all_of(text.begin(), text.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        << "not ASCII:\n"
        << text;
    return json::parse(text); // throws, failing the test, unless it is JSON
}

// Turns the fixture's UTF-16 texts into the UTF-8 that the parser returns. Each unit is encoded by
// itself, so a surrogate pair would come out as two three-byte sequences, which is not valid
// UTF-8.
std::string Utf8(const std::u16string& text) {
    std::string out;
    for (const char16_t unit : text) { // the fixture's texts are all in the BMP
        if (unit < 0x80) {
            out += static_cast<char>(unit);
        } else if (unit < 0x800) {
            // Five bits, then six: U+00E9 becomes C3 A9.
            out += static_cast<char>(0xC0 | (unit >> 6));
            out += static_cast<char>(0x80 | (unit & 0x3F));
        } else {
            // Four bits, then six and six: U+6587 becomes E6 96 87, the bytes used in the path
            // above.
            out += static_cast<char>(0xE0 | (unit >> 12));
            out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (unit & 0x3F));
        }
    }
    return out;
}

// Both layouts must meet the same expectations, with only kind and machine chosen by layout. JSON
// objects compare without regard to the order of their fields, arrays element by element in order.
TEST(InspectJson, HoldsWhatTheTextReportHolds) {
    for (PeKind kind : {PeKind::Pe32, PeKind::Pe32Plus}) {
        SCOPED_TRACE(kind == PeKind::Pe32 ? "PE32" : "PE32+");
        ImageBuilder builder;
        builder.kind = kind;
        builder.machine = kind == PeKind::Pe32 ? 0x014C : 0x8664;
        builder.items = GoodStubItems();
        // Two bytes are too few for a payload record, so this resource must be listed as not a
        // record, without a name or content size.
        builder.items.push_back({Id(10), Id(1003), {'M', 'Z'}, Id(2052)});
        builder.signatureLength = 100;
        Bytes file = builder.Build();
        // 112 is an 8-byte certificate header plus 100 bytes, 108, rounded up to a multiple of 8.
        // It is taken off before SetTag runs, because the tag may lengthen the table: the start
        // stays, and the size expected below reaches from here to the new end.
        const size_t entry = file.size() - 112; // the certificate table ends the file
        ASSERT_TRUE(SetTag(file, "brand=ACME&lang=zh-CN").ok());
        const json report = ParsedReport(file);

        EXPECT_EQ(report["file"], "dir/\xE6\x96\x87 stub.exe");
        EXPECT_EQ(report["size"], file.size());
        EXPECT_EQ(report["kind"], kind == PeKind::Pe32 ? "PE32" : "PE32+");
        // The extra parentheses keep the macro from splitting its arguments at the commas; braces
        // do not shield them.
        EXPECT_EQ(report["machine"],
                  (json{{"id", builder.machine},
                        {"name", kind == PeKind::Pe32 ? "Intel 386" : "x86-64"}}));
        EXPECT_EQ(report["subsystem"], (json{{"id", 2}, {"name", "Windows GUI"}}));

        // The sizes are asserted, not just expected, because indexing a const json array past its
        // end is undefined.
        ASSERT_EQ(report["resources"].size(), builder.items.size());
        EXPECT_EQ(report["resources"][0], (json{{"type", 6},
                                                {"type_name", "RT_STRING"},
                                                {"name", 459},
                                                {"language", 0},
                                                {"size", builder.items[0].data.size()},
                                                {"readable", true}}));

        // A record's resource is 24 bytes longer than its name and content together: 43 = 24 + 10
        // + 9 for readme.txt. The outer braces make an array, since their elements are objects and
        // not pairs that begin with a string.
        EXPECT_EQ(report["payload"],
                  (json{{{"id", 1000},
                         {"resource_size", 43},
                         {"kind", "record"},
                         {"name", "readme.txt"},
                         {"size", 9}},
                        {{"id", 1001},
                         {"resource_size", 51},
                         {"kind", "record"},
                         {"name", "OstrelUpdater.exe"},
                         {"size", 10}},
                        {{"id", 1002},
                         {"resource_size", 54},
                         {"kind", "record"},
                         {"name", "OstrelUpdaterSetup.exe"},
                         {"size", 8}},
                        {{"id", 1003}, {"resource_size", 2}, {"kind", "not a record"}}}));

        // A string block holds 16 strings, and block 459 starts at ID (459 - 1) * 16 = 7328, so
        // these two are its entries 2 and 3.
        EXPECT_EQ(report["strings"],
                  (json{{{"id", 7330}, {"text", Utf8(kCaption)}, {"length", 10}},
                        {{"id", 7331}, {"text", Utf8(kMessage)}, {"length", 37}}}));

        ASSERT_EQ(report["manifests"].size(), 1u);
        EXPECT_EQ(report["manifests"][0]["id"], 1);
        EXPECT_EQ(report["manifests"][0]["text"], StubManifestText());

        ASSERT_EQ(report["icons"].size(), 1u);
        const json& images = report["icons"][0]["images"];
        EXPECT_EQ(report["icons"][0]["id"], 25491);
        ASSERT_EQ(images.size(), 6u);
        // The size follows from the picture: a 40-byte header, 48 * 48 * 4 = 9216 bytes of colour
        // and a mask of 48 rows of 8 bytes, 384, make 9640. The inner object repeats the values as
        // the image's own data gives them.
        EXPECT_EQ(images[3], (json{{"id", 4},
                                   {"width", 48},
                                   {"height", 48},
                                   {"bits", 32},
                                   {"size", 9640},
                                   {"image",
                                    {{"format", "DIB"},
                                     {"size", 9640},
                                     {"width", 48},
                                     {"height", 48},
                                     {"bits", 32},
                                     {"header_size", 40}}}}));

        EXPECT_EQ(report["signature"],
                  (json{{"state", "present"}, {"offset", entry}, {"size", file.size() - entry}}));
        EXPECT_EQ(report["tag"], (json{{"state", "present"}, {"text", "brand=ACME&lang=zh-CN"}}));
        EXPECT_EQ(report["problems"], json::array());
        // Asked with contains, because reading an absent key of a const json is undefined.
        EXPECT_FALSE(report.contains("check"));
        EXPECT_FALSE(report.contains("violations"));
    }
}

// The same builder serves both halves, so the two added items alone turn the result from ok to
// failed.
TEST(InspectJson, CarriesTheCheck) {
    ImageBuilder builder;
    builder.items = GoodStubItems();
    const json passed = ParsedReport(builder.Build(), true);
    EXPECT_EQ(passed["check"], "ok");
    EXPECT_EQ(passed["violations"], json::array());
    builder.items.push_back({Id(3), Id(7), Bytes(40)});
    // One item breaks two rules: ID 1004 after 1002 leaves 1003 out, and its single byte cannot
    // start a record.
    builder.items.push_back({Id(10), Id(1004), {'x'}});
    const json failed = ParsedReport(builder.Build(), true);
    EXPECT_EQ(failed["check"], "failed");
    // The whole array is compared, so a further violation or another order fails as well.
    EXPECT_EQ(failed["violations"],
              (json{{{"kind", "unexpected_resource"},
                     {"sentence", "RT_ICON 7: unexpected; the icon's images are RT_ICON 1 to 6"}},
                    {{"kind", "payload_id_gap"},
                     {"sentence", "RT_RCDATA IDs are not 1000 upward without gaps: 1003 missing "
                                  "before 1004"}},
                    {{"kind", "not_a_record"},
                     {"sentence", "RT_RCDATA 1004: not a payload record (it does not start with "
                                  "\"oPLD\")"}}}));
}

TEST(InspectJson, NamesWhatCouldNotBeRead) {
    ImageBuilder builder;
    builder.items = GoodStubItems();
    // An empty resource is readable, so it must add no problem and still be listed as not a
    // record.
    builder.items.push_back({Id(10), Id(1003), {}});
    Layout layout;
    Bytes file = builder.Build(&layout);
    // A data entry holds the RVA first and the size at offset 4, so only the length is damaged.
    // The resource stays listed as unreadable and its strings drop out.
    PutLe(file, layout.firstDataEntry + 4, 0x7FFFFFFF, 4); // RT_STRING 459 runs off the end
    const json report = ParsedReport(file);
    EXPECT_EQ(report["resources"][0]["readable"], false);
    EXPECT_EQ(report["strings"], json::array());
    ASSERT_EQ(report["problems"].size(), 1u);
    EXPECT_EQ(report["problems"][0]["kind"], "data_outside_file");
    EXPECT_NE(report["problems"][0]["sentence"].get<std::string>().find("RT_STRING 459 language 0"),
              std::string::npos);
    EXPECT_EQ(report["payload"].back(),
              (json{{"id", 1003}, {"resource_size", 0}, {"kind", "not a record"}}));
}

TEST(InspectJson, EveryTextParsesBackToWhatTheFileHolds) {
    struct Case {
        const char* name;
        std::string bytes; // a record's name, and the tag unless it holds a blank
        std::string text;  // what the JSON string must hold
        const char* hex;   // the _hex field, or null when there must be none
    };
    // Text that is valid UTF-8, control characters included, must come back unchanged and without
    // a hex field. Otherwise each offending byte becomes one U+FFFD (EF BF BD), so the three bytes
    // ED A0 80 give three of them, and the hex field keeps all the bytes in lowercase, the valid
    // ones too: 636166e9 for caf and E9.
    const Case cases[] = {
        {"ASCII", "setup.exe", "setup.exe", nullptr},
        {"JSON's own quote and backslash", "a\\b\"c", "a\\b\"c", nullptr},
        {"control characters", "a\x01\x1F\t\n\x7F", "a\x01\x1F\t\n\x7F", nullptr},
        {"Chinese", "\xE6\x96\x87\xE4\xBB\xB6.txt", "\xE6\x96\x87\xE4\xBB\xB6.txt", nullptr},
        {"a C1 control", "\xC2\x9B", "\xC2\x9B", nullptr},
        {"outside the BMP", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", nullptr},
        {"Latin-1, not UTF-8", "caf\xE9", "caf\xEF\xBF\xBD", "636166e9"},
        {"a sequence cut short", "\xE6\x96", "\xEF\xBF\xBD\xEF\xBF\xBD", "e696"},
        {"an overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", "c0af"},
        {"an encoded surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "eda080"},
        {"a byte never in UTF-8", "\xFFx", "\xEF\xBF\xBDx", "ff78"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageBuilder builder;
        builder.items = GoodStubItems();
        builder.items.push_back({Id(10), Id(1003), RecordBytes(c.bytes, "x")});
        builder.signatureLength = 100;
        Bytes file = builder.Build();
        // Of the cases above only the one with a quote stays untagged; tabs and line feeds do not
        // count here.
        const bool taggable = c.bytes.find_first_of(" \"") == std::string::npos;
        if (taggable) {
            ASSERT_TRUE(SetTag(file, c.bytes).ok());
        }
        const json report = ParsedReport(file);
        // The fixture's own records are 1000 to 1002, so 1003 stands at index 3.
        const json& record = report["payload"][3];
        EXPECT_EQ(record["name"], c.text);
        const json& tag = report["tag"];
        if (taggable) {
            EXPECT_EQ(tag["text"], c.text);
        }
        if (c.hex == nullptr) {
            EXPECT_FALSE(record.contains("name_hex"));
            EXPECT_FALSE(tag.contains("text_hex"));
        } else {
            EXPECT_EQ(record["name_hex"], c.hex);
            // Read without asking taggable, so a case with a hex value must hold neither a blank
            // nor a quote.
            EXPECT_EQ(tag["text_hex"], c.hex);
        }
    }
}

TEST(InspectJson, TextsFromUtf16AndTheManifestAreWellFormed) {
    ImageBuilder builder;
    builder.items = GoodStubItems();
    builder.items.push_back(
        {Named(std::u16string(u"T") + char16_t(0xD800)), Named(u"\u66F4"), {'x'}});
    std::string manifest = "\xEF\xBB\xBF<a b='\xFF'/>";
    // Item 1 of the fixture is the manifest.
    builder.items[1].data.assign(manifest.begin(), manifest.end());
    const json report = ParsedReport(builder.Build());
    const json& named = report["resources"].back();
    EXPECT_EQ(named["type"], "T\xEF\xBF\xBD");
    EXPECT_EQ(named["type_name"], nullptr);
    EXPECT_EQ(named["name"], "\xE6\x9B\xB4");
    EXPECT_EQ(report["manifests"][0]["text"], "<a b='\xEF\xBF\xBD'/>");
    // The hex starts at 3c, the opening bracket: the byte order mark is left out here as it is in
    // the text.
    EXPECT_EQ(report["manifests"][0]["text_hex"], "3c6120623d27ff272f3e");
}

} // namespace

} // namespace stubtool
