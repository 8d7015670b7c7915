/*
 * Tests the text that the inspection prints for a stub, from the finished report down to the
 * conversion of single strings. The report tests build a PE file, alter its bytes where a case
 * needs it, and pass it through Report, which reads the image, makes the model and composes the
 * text. They look for fragments in the result, so wording elsewhere in the report can change
 * without breaking them. The two text tests call Utf16ToUtf8 and EscapeForDisplay directly and
 * compare whole strings.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/unit/inspect_test_image.h"
#include "tools/stubtool/inspect_report.h"
#include "tools/stubtool/inspect_text.h"
#include "tools/stubtool/tag_writer.h"

namespace {

using namespace inspecttest;

// The model needs the raw file beside the parsed image, so both are derived from the same bytes. A
// failed read is recorded but does not stop the function, which returns a string and so cannot use
// ASSERT.
std::string Report(const Bytes& file) {
    PeImage image;
    std::string error;
    EXPECT_TRUE(ReadPeImage(ViewOf(file), image, error)) << error;
    return ComposeReport(ModelOf(image, ViewOf(file), ReaderFieldFor(ViewOf(file))));
}

TEST(InspectReport, ShowsWhatAStubCarries) {
    ImageBuilder builder;
    builder.items = GoodStubItems();
    // A fourth payload entry that is no record and has its own language. It shows that the summary
    // splits a range where the language changes: 1000-1002 in one group, 1003 in another.
    builder.items.push_back({Id(10), Id(1003), {'M', 'Z'}, Id(2052)});
    const std::string report = Report(builder.Build());
    // Neighbouring literals without a comma between them join, so the manifest entry is one
    // fragment that spans several lines. The count of 10 for string 7330 is in characters, not
    // UTF-8 bytes: seven for "Ostrel " with its blank and three Chinese ones of three bytes each.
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
    // Fragments are searched for independently, so their order within the report is not tested.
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
    // A signature of 100 bytes makes a table of 112: the 8-byte certificate header gives 108,
    // which is rounded up to a multiple of 8.
    const Case cases[] = {
        {"unsigned", -1, nullptr, "none (no certificate table)", "none"},
        {"signed", 100, nullptr, "present (certificate table of 112 bytes at file offset", "none"},
        {"tagged", 100, "brand=ACME&lang=zh-CN", "present", "\"brand=ACME&lang=zh-CN\""},
        {"a tag the stub refuses", 100, "brand=A_B", "present",
         "present, but the stub ignores it (a blank or a double quote in it, or a length of "
         "65535)"},
    };
    // The data directories start at different offsets in PE32 and PE32+, so the certificate table
    // has to be found in both layouts.
    for (PeKind kind : {PeKind::Pe32, PeKind::Pe32Plus}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (kind == PeKind::Pe32 ? " PE32" : " PE32+"));
            ImageBuilder builder;
            builder.kind = kind;
            builder.items = GoodStubItems();
            builder.signatureLength = c.signatureLength;
            Bytes file = builder.Build();
            if (c.tag != nullptr) {
                // SetTag changes the file in place and must accept the tag as given; a refusal
                // ends the test, as the report would then describe an untagged file.
                ASSERT_EQ(SetTag(file, c.tag), TagRefusal::None);
                // Reaches the tag through the last 24 bytes of the file. "brand=A_B" becomes
                // "brand=A B", while the other tag has no underscore and stays as it is.
                std::replace(file.end() - 24, file.end(), '_', ' ');
            }
            const std::string report = Report(file);
            EXPECT_NE(report.find(std::string("signature:  ") + c.signatureLine), std::string::npos)
                << report;
            // The line break makes this a match to the end of the line, so "none" cannot be the
            // start of something longer. The signature is matched by its beginning, which leaves
            // the file offset open.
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
    // The header still announces 112 bytes, but 104 of them are left.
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
    // The backslash is doubled so that an escape in the output cannot be confused with the same
    // text in the input. Bytes C2 9B are well-formed UTF-8 but encode a control character, so
    // being well-formed is not enough to stay. The last input needs its explicit length, or it
    // would end at the NUL.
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

} // namespace
