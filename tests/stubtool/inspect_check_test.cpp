/*
 * Builds miniature PE files from a list of resources, bends one thing in each and compares what
 * CheckStub reports with the expected violations. Check covers the resources alone: items go
 * through ImageBuilder, ReadPeImage and ModelOf to CheckStub, and the violations come back as
 * sentences. CheckWholeFile takes finished bytes and also hands over the headers and a byte
 * source, which brings in the loader's rules and the checksum. The tables list their expected
 * violations in full and in order, so a surplus, missing or reordered one fails the case. A case
 * starts from its own copy of a good stub, so no bend reaches the next one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "pe/pe_bytes.h"
#include "pe/pe_headers.h"
#include "stubtool/inspect/inspect_check.h"
#include "tests/support/pe_test_image.h"

namespace stubtool {
namespace {

using namespace inspecttest;
using Items = std::vector<Item>;

// Returns the first match as a reference into the list, so a bend can change data, name or
// language in place. The reference is good until the list grows or shrinks: finish with it before
// a push_back or Remove.
Item& Find(Items& items, uint16_t type, uint16_t name) {
    for (Item& item : items) {
        if (item.type.Is(type) && item.name.Is(name)) {
            return item;
        }
    }
    // ADD_FAILURE marks the test as failed but does not leave the function, so a return value is
    // still needed below.
    ADD_FAILURE() << "no resource " << type << "/" << name << " in the fixture";
    // Static, so the returned reference stays valid after the call. One object serves every failed
    // search, and what a bend writes to it stays there.
    static Item none;
    return none;
}

// With the default name of -1 the whole type goes; with a name, just that resource. The parameter
// is an int because -1 lies outside the uint16_t range of real IDs and so cannot collide with one.
void Remove(Items& items, uint16_t type, int name = -1) {
    items.erase(std::remove_if(items.begin(), items.end(),
                               [&](const Item& item) {
                                   // The name test sits behind the type test, and the cast is
                                   // reached only when name is not negative.
                                   return item.type.Is(type) &&
                                          (name < 0 || item.name.Is(static_cast<uint16_t>(name)));
                               }),
                items.end());
}

// The group as GoodStubItems makes it, with `change` applied to the entries first.
Bytes Group(std::function<void(std::vector<GroupEntry>&)> change) {
    // Each entry gives pixels, bits, byte length and RT_ICON ID. The length is header, palette,
    // colour rows and mask rows, rows padded to 4 bytes. For 48 pixels at 8 bits: 40 + 256 * 4 +
    // 48 * 48 + 48 * 8 = 3752. At 32 bits there is no palette: 40 + 48 * 48 * 4 + 48 * 8 = 9640.
    std::vector<GroupEntry> entries = {
        {48, 8, 3752, 1},  {32, 8, 2216, 2},  {16, 8, 1384, 3},
        {48, 32, 9640, 4}, {32, 32, 4264, 5}, {16, 32, 1128, 6},
    };
    // The change comes before the bytes are made, so a case can make the group disagree with the
    // images, or agree again after an image was replaced. Entries count from 0 here and from 1 in
    // the violations: e[3] is "entry 4".
    change(entries);
    return IconGroupBytes(entries);
}

// The stub's manifest with the first `from` replaced by `to`.
Bytes Manifest(const std::string& from, const std::string& to) {
    // A fresh copy each time, so two replacements need a text of their own, as the case with
    // prefixed namespaces builds one.
    std::string text = StubManifestText();
    const size_t at = text.find(from);
    // A search text that is not in the manifest is reported here by name. The function goes on,
    // and the replace below then throws std::out_of_range for npos, so a case cannot pass with an
    // unchanged manifest.
    EXPECT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    return Bytes(text.begin(), text.end());
}

// The count is in UTF-16 units, one for each character here. U+5B57 is E5 AD 97 in UTF-8, the
// bytes the expected sentence for string 7343 holds.
std::u16string Characters(size_t count) {
    return std::u16string(count, u'\u5B57');
}

// Keeps the order of the violations, which the tables rely on.
std::vector<std::string> Sentences(const std::vector<Violation>& violations) {
    std::vector<std::string> sentences;
    for (const Violation& violation : violations) {
        sentences.push_back(ViolationSentence(violation));
    }
    return sentences;
}

// The defaults ask for the rules that bind any stub, with no code page for payload names; under
// code page 0 a name with a byte above 0x7F is a violation.
std::vector<std::string> Check(const Items& items, CheckScope scope = CheckScope::AnyStub,
                               unsigned nameCodePage = 0) {
    ImageBuilder builder;
    builder.items = items;
    // The bytes stay in this variable until the check is done, because reader and model are given
    // views of them.
    const Bytes file = builder.Build();
    PeImage image;
    const pe::Status read = ReadPeImage(ViewOf(file), image);
    // EXPECT rather than ASSERT, since the fatal form cannot be used in a function that returns a
    // value. A failed read is thus recorded and the check still runs.
    EXPECT_TRUE(read) << read.sentence();
    return Sentences(
        CheckStub(ModelOf(image, ViewOf(file), CertificateField::Pe32), scope, nameCodePage));
}

// One indented line for each sentence and an empty string for none, so comparing with "" both
// tests for no violations and prints those found.
std::string Lines(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) {
        all += "  " + line + "\n";
    }
    return all;
}

// The baseline for the tables below: they bend these same items, so a violation here would turn up
// in their cases as a surplus one.
TEST(InspectCheck, AStubThatKeepsEveryRulePasses) {
    EXPECT_EQ(Lines(Check(GoodStubItems())), "");
}

// One way to break a rule and everything the check must then say.
struct RuleCase {
    const char* name;
    // Edits the list before the file is built. It may change several resources, as when a replaced
    // image needs a new length in the group so that a single rule is broken.
    std::function<void(Items&)> bend;
    // Exactly these violations, in this order: each line holds its words.
    std::vector<std::string> violations;
};

// The items come by value, so the bend works on a copy that ends with the call.
void ExpectViolations(const RuleCase& c, Items items, CheckScope scope, unsigned nameCodePage = 0) {
    SCOPED_TRACE(c.name);
    c.bend(items);
    const std::vector<std::string> found = Check(items, scope, nameCodePage);
    // Compares the counts first: a surplus violation fails the case, an empty expectation means
    // that nothing may be found, and the loop can use one index for both lists.
    bool match = found.size() == c.violations.size();
    for (size_t i = 0; match && i < found.size(); ++i) {
        // A part of the sentence is enough, so a case can give just the words that tell its rule
        // from the others. The test of `match` in the loop ends it at the first difference.
        match = found[i].find(c.violations[i]) != std::string::npos;
    }
    // Prints both lists in full, because a bare false would not show which violation was missing
    // or out of place.
    EXPECT_TRUE(match) << "expected:\n" << Lines(c.violations) << "found:\n" << Lines(found);
}

// The product's stub in miniature: 44 records, the updater program as 1001 and the setup
// program as 1038.
Items ProductStubItems() {
    Items items = GoodStubItems();
    // In the small stub 1002 is the setup program. It becomes a page here so that the setup
    // program appears once, as 1038.
    Find(items, 10, 1002).data = RecordBytes("page2.html", "<p>");
    // Adds 1003 to 1043, which is 41 records; with 1000 to 1002 from the small stub that makes 44.
    for (uint16_t id = 1003; id <= 1043; ++id) {
        // The ID in the page name keeps the names distinct, since two names that are equal
        // regardless of case are themselves a violation.
        items.push_back({Id(10), Id(id),
                         id == 1038 ? RecordBytes("OstrelUpdaterSetup.exe", "MZ setup")
                                    : RecordBytes("page" + std::to_string(id) + ".html", "<p>")});
    }
    return items;
}

// A missing type is reported once, not again for its parts: without any RT_ICON there is one
// violation, not six missing images. Removing the payload gives three, because the setup and
// updater programs are looked for by name as well.
TEST(InspectCheck, NamesEachBrokenRule) {
    const RuleCase cases[] = {
        // The five types, no others.
        {"an extra type",
         [](Items& s) {
             // The single data byte is of no account: the type alone is refused.
             s.push_back({Id(16), Id(1), {0}});
         },
         {"unexpected resource type RT_VERSION (16)"}},
        {"a type Windows does not define",
         [](Items& s) {
             // A type without an RT_ name is given by its bare number, where 16 above gets its
             // name too.
             s.push_back({Id(77), Id(1), {0}});
         },
         {"unexpected resource type 77"}},
        {"a named type",
         [](Items& s) {
             // A type can be a string instead of a number; the violation then shows it in quotes.
             s.push_back({Named(u"PNG"), Id(1), {0}});
         },
         {"unexpected resource type \"PNG\""}},
        {"no string table",
         [](Items& s) { Remove(s, 6); },
         {"missing resource type RT_STRING (6)"}},
        {"no manifest",
         [](Items& s) { Remove(s, 24); },
         {"missing resource type RT_MANIFEST (24)"}},
        {"no icon group",
         [](Items& s) { Remove(s, 14); },
         {"missing resource type RT_GROUP_ICON (14)"}},
        {"no icon images", [](Items& s) { Remove(s, 3); }, {"missing resource type RT_ICON (3)"}},
        {"no payload",
         [](Items& s) { Remove(s, 10); },
         {"missing resource type RT_RCDATA (10)", "setup program \"OstrelUpdaterSetup.exe\"",
          "updater program \"OstrelUpdater.exe\""}},
        // The neutral language.
        {"a record in US English",
         [](Items& s) { Find(s, 10, 1001).language = Id(1033); },
         {"RT_RCDATA 1001: language 1033, not neutral (0)"}},
        {"the manifest in a named language",
         [](Items& s) { Find(s, 24, 1).language = Named(u"en"); },
         {"RT_MANIFEST 1: language \"en\", not neutral (0)"}},
        // The string table.
        {"a caption one character short",
         [](Items& s) {
             // Block n holds strings (n - 1) * 16 to (n - 1) * 16 + 15, so block 459 starts at
             // 7328 and slots 2 and 3 are 7330 and 7331. Cutting the caption to 9 units leaves
             // "Ostrel " and two characters. The lengths in the sentence are UTF-16 units, not the
             // 13 bytes of its UTF-8 form.
             Find(s, 6, 459).data = StringBlockBytes({{2, kCaption.substr(0, 9)}, {3, kMessage}});
         },
         {"string 7330: \"Ostrel \xE6\x9B\xB4\xE6\x96\xB0\" (length 9), not \"Ostrel "
          "\xE6\x9B\xB4\xE6\x96\xB0\xE5\x99\xA8\" (length 10)"}},
        {"another caption of the same length",
         [](Items& s) {
             // Changes index 4, the "e" of "Ostrel", and keeps the length at 10, so a check of the
             // length alone would miss it.
             std::u16string caption = kCaption;
             caption[4] = u'a';
             Find(s, 6, 459).data = StringBlockBytes({{2, caption}, {3, kMessage}});
         },
         {"string 7330: \"Ostral "}},
        {"the message with ASCII parentheses",
         [](Items& s) {
             // Replaces the full-width parentheses U+FF08 and U+FF09 by ASCII ones, one unit for
             // one unit, so again the length does not give the change away.
             std::u16string message = kMessage;
             std::replace(message.begin(), message.end(), u'\uFF08', u'(');
             std::replace(message.begin(), message.end(), u'\uFF09', u')');
             Find(s, 6, 459).data = StringBlockBytes({{2, kCaption}, {3, message}});
         },
         {"string 7331: \"\xE5\xAE\x89\xE8\xA3\x85\xE6\x97\xA0\xE6\xB3\x95\xE7\xBB\xA7"
          "\xE7\xBB\xAD\xE8\xBF\x9B\xE8\xA1\x8C(\xE9\x94\x99\xE8\xAF\xAF\xE7\xA0\x81 = "
          "0x%1!x!)"}},
        {"a long message",
         [](Items& s) {
             // The right message with one character more: a comparison of the beginning alone
             // would let it pass.
             Find(s, 6, 459).data = StringBlockBytes({{2, kCaption}, {3, kMessage + u"!"}});
         },
         {"string 7331: \"\xE5\xAE\x89"}},
        {"a third string in the block",
         [](Items& s) {
             // Slot 15 is the last of the block, 7328 + 15 = 7343. The slots not given must be
             // empty, and this shows that the check reaches the end of the block.
             Find(s, 6, 459).data =
                 StringBlockBytes({{2, kCaption}, {3, kMessage}, {15, Characters(1)}});
         },
         {"string 7343: \"\xE5\xAD\x97\" (length 1), not empty"}},
        {"the strings in the wrong block",
         [](Items& s) { Find(s, 6, 459).name = Id(460); },
         {"RT_STRING 460: unexpected", "RT_STRING 459 (strings 7328 to 7343) is missing"}},
        {"a block cut short",
         [](Items& s) { Find(s, 6, 459).data.resize(30); },
         {"RT_STRING 459: its strings run past its 30 bytes"}},
        // The manifest.
        {"the manifest as ID 2",
         [](Items& s) { Find(s, 24, 1).name = Id(2); },
         {"RT_MANIFEST 2: unexpected", "RT_MANIFEST 1 is missing"}},
        {"no Common Controls dependency",
         [](Items& s) {
             // Cuts from the start of the dependency element to the start of trustInfo, so the
             // rest stays well-formed and the missing element is what gets reported, not an XML
             // error.
             Find(s, 24, 1).data =
                 Manifest(StubManifestText().substr(StubManifestText().find("  <dependency>"),
                                                    StubManifestText().find("  <trustInfo") -
                                                        StubManifestText().find("  <dependency>")),
                          "");
         },
         {"RT_MANIFEST 1: assembly: no dependency element"}},
        {"another public key token",
         [](Items& s) { Find(s, 24, 1).data = Manifest("6595b64144ccf1df", "654C857AF6170ED2"); },
         {"RT_MANIFEST 1: assembly/dependency/dependentAssembly/assemblyIdentity: "
          "publicKeyToken=\"654C857AF6170ED2\", not \"6595b64144ccf1df\""}},
        {"Common Controls 5",
         [](Items& s) { Find(s, 24, 1).data = Manifest("6.0.0.0", "5.82.0.0"); },
         {"assemblyIdentity: version=\"5.82.0.0\", not \"6.0.0.0\""}},
        {"an identity attribute missing",
         [](Items& s) { Find(s, 24, 1).data = Manifest(" language=\"*\"", ""); },
         {"assemblyIdentity: no language attribute (language=\"*\")"}},
        {"uiAccess beside asInvoker",
         [](Items& s) {
             // Even uiAccess="false" is refused: the attributes must be exactly the expected ones,
             // whatever value a further one has.
             Find(s, 24, 1).data =
                 Manifest("level=\"asInvoker\"", "level=\"asInvoker\" uiAccess=\"false\"");
         },
         {"RT_MANIFEST 1: assembly/trustInfo/security/requestedPrivileges/"
          "requestedExecutionLevel: unexpected attribute uiAccess=\"false\""}},
        {"elevation",
         [](Items& s) { Find(s, 24, 1).data = Manifest("asInvoker", "requireAdministrator"); },
         {"requestedExecutionLevel: level=\"requireAdministrator\", not \"asInvoker\""}},
        {"an identity of its own",
         [](Items& s) {
             // The identity becomes a child of the root, ahead of the dependency. An
             // assemblyIdentity is right inside dependentAssembly, so the check has to go by
             // place, not by element name.
             Find(s, 24, 1).data = Manifest(
                 "  <dependency>",
                 "  <assemblyIdentity type=\"win32\" name=\"Ostrel.Setup\" version=\"1.0.0.0\"/>"
                 "\r\n  <dependency>");
         },
         {"RT_MANIFEST 1: assembly: unexpected element "
          "{urn:schemas-microsoft-com:asm.v1}assemblyIdentity on line 3"}},
        {"a further section",
         [](Items& s) {
             // Goes in just before the root's end tag, after the expected elements. Its own xmlns
             // puts it in another namespace, which the violation shows in braces before the
             // element name.
             Find(s, 24, 1).data =
                 Manifest("</assembly>",
                          "<compatibility "
                          "xmlns=\"urn:schemas-microsoft-com:compatibility.v1\"/></assembly>");
         },
         {"assembly: unexpected element {urn:schemas-microsoft-com:compatibility.v1}"
          "compatibility"}},
        {"trustInfo in another namespace",
         [](Items& s) { Find(s, 24, 1).data = Manifest("asm.v2", "asm.v3"); },
         {"assembly: unexpected element {urn:schemas-microsoft-com:asm.v3}trustInfo",
          "assembly: no trustInfo element"}},
        {"the root in no namespace",
         [](Items& s) {
             // Without the default namespace the root is {}assembly. That is the single violation
             // expected, so nothing is reported about the children of a wrong root.
             Find(s, 24, 1).data = Manifest(" xmlns=\"urn:schemas-microsoft-com:asm.v1\"", "");
         },
         {"RT_MANIFEST 1: the root element is {}assembly, not "
          "{urn:schemas-microsoft-com:asm.v1}assembly"}},
        {"text in an element",
         [](Items& s) { Find(s, 24, 1).data = Manifest("<security>", "<security>all"); },
         {"assembly/trustInfo/security: unexpected text \"all"}},
        {"another encoding declared",
         [](Items& s) {
             // Changes the declaration alone; the bytes stay as they were, so the violation comes
             // from what the manifest claims.
             Find(s, 24, 1).data = Manifest("encoding=\"UTF-8\"", "encoding=\"ISO-8859-1\"");
         },
         {"RT_MANIFEST 1: the XML declaration names the encoding \"ISO-8859-1\", not UTF-8"}},
        {"a manifest without its end tag",
         [](Items& s) { Find(s, 24, 1).data = Manifest("</assembly>", ""); },
         {"RT_MANIFEST 1: not well-formed XML: line 16: assembly is not closed"}},
        {"a manifest in UTF-16",
         [](Items& s) { Find(s, 24, 1).data = {0xFF, 0xFE, '<', 0, 'a', 0, '/', 0, '>', 0}; },
         {"RT_MANIFEST 1: not UTF-8"}},
        {"prefixed namespaces, comments and another quote keep the rule",
         [](Items& s) {
             // The same manifest in another spelling: a prefix for the trustInfo namespace, a
             // comment and single quotes. An element left without the prefix would fall into the
             // root's default namespace, so each start and end tag below trustInfo is changed
             // along with it.
             std::string text = StubManifestText();
             for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
                      {"<trustInfo xmlns=", "<!-- rights --><v2:trustInfo xmlns:v2="},
                      {"<security>", "<v2:security>"},
                      {"</security>", "</v2:security>"},
                      {"<requestedPrivileges>", "<v2:requestedPrivileges>"},
                      {"</requestedPrivileges>", "</v2:requestedPrivileges>"},
                      {"<requestedExecutionLevel level=\"asInvoker\"",
                       "<v2:requestedExecutionLevel level='asInvoker'"},
                      {"</trustInfo>", "</v2:trustInfo>"}}) {
                 // Replaces the first occurrence in the text as changed so far. A start tag that
                 // is missing would make replace throw, so the pairs must match the manifest's
                 // spelling.
                 text.replace(text.find(from), from.size(), to);
             }
             Find(s, 24, 1).data = Bytes(text.begin(), text.end());
         },
         {}},
        // The icon group.
        {"the group under another ID",
         [](Items& s) { Find(s, 14, 25491).name = Id(1); },
         {"RT_GROUP_ICON 1: unexpected", "RT_GROUP_ICON 25491 is missing"}},
        {"a second group",
         [](Items& s) {
             // The empty change leaves the entries right, so the second group is refused for its
             // ID and not for its content.
             s.push_back({Id(14), Id(2), Group([](auto&) {})});
         },
         {"RT_GROUP_ICON 2: unexpected"}},
        {"a group of five",
         [](Items& s) { Find(s, 14, 25491).data = Group([](auto& e) { e.pop_back(); }); },
         {"icon group 25491 lists 5 images, not 6"}},
        {"two images swapped in the group",
         [](Items& s) { Find(s, 14, 25491).data = Group([](auto& e) { std::swap(e[0], e[1]); }); },
         {"icon group entry 1 names RT_ICON 2, not 1",
          "icon group entry 2 names RT_ICON 1, not 2"}},
        {"a group entry of the wrong size",
         [](Items& s) { Find(s, 14, 25491).data = Group([](auto& e) { e[3].pixels = 64; }); },
         {"icon group entry 4: 64 x 64 at 32 bits, not 48 x 48 at 32 bits"}},
        {"a group entry of the wrong length",
         [](Items& s) { Find(s, 14, 25491).data = Group([](auto& e) { e[2].bytes = 1000; }); },
         {"icon group entry 3 gives 1000 bytes, but RT_ICON 3 has 1384"}},
        {"a group that is no group",
         [](Items& s) {
             // Four bytes cannot hold the six-byte header of an icon group. One violation is
             // expected, so its entries are not compared with the images.
             Find(s, 14, 25491).data = {0, 0, 2, 0};
         },
         {"RT_GROUP_ICON 25491: not an icon group"}},
        // The icon images.
        {"a seventh image",
         [](Items& s) {
             // The ID alone makes this image unexpected: no second violation is expected for its 4
             // bits per pixel.
             s.push_back({Id(3), Id(7), DibBytes(16, 4)});
         },
         {"RT_ICON 7: unexpected"}},
        {"an image missing", [](Items& s) { Remove(s, 3, 4); }, {"RT_ICON 4 is missing"}},
        {"a PNG image",
         [](Items& s) {
             // The group is left as it is, so its 2216 bytes no longer fit this image of 12. The
             // mismatch with the group is reported before the image's own fault.
             Find(s, 3, 2).data = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13};
         },
         {"icon group entry 2 gives 2216 bytes, but RT_ICON 2 has 12",
          "RT_ICON 2: not a DIB with a 40-byte bitmap header"}},
        {"an image at the wrong depth",
         [](Items& s) {
             // A 48-pixel image at 32 bits in the place of the one at 8 bits. The height field is
             // 96 because it counts the colour bitmap and the mask.
             Find(s, 3, 1).data = DibBytes(48, 32);
             // Gives the group entry the new length, 9640, so that the depth is the one thing
             // wrong.
             Find(s, 14, 25491).data = Group([](auto& e) { e[0].bytes = 9640; });
         },
         {"RT_ICON 1: width 48, height field 96, 32 bits; expected 48, 96, 8"}},
        {"an image without the mask's doubled height",
         [](Items& s) { PutLe(Find(s, 3, 5).data, 8, 32, 4); },
         {"RT_ICON 5: width 32, height field 32, 32 bits; expected 32, 64, 32"}},
        {"a 16-colour palette",
         [](Items& s) {
             // A palette of 16 colours takes 64 bytes, not 1024, so the image has 40 + 64 + 16 *
             // 16 + 16 * 4 = 424 bytes.
             Find(s, 3, 3).data = DibBytes(16, 8, 16);
             // The new length goes into entry 3, or the group would be reported as well.
             Find(s, 14, 25491).data = Group([](auto& e) { e[2].bytes = 424; });
         },
         {"RT_ICON 3: a palette of 16 colours, not 256"}},
        {"an image without its mask",
         [](Items& s) {
             // The mask of a 16-pixel image has 16 rows of 2 bytes, each padded to 4, so 64 bytes
             // come off the end and 1064 remain.
             Find(s, 3, 6).data.resize(1128 - 64);
             // With the group agreeing on 1064, the shortage shows only against the image's own
             // header, which still calls for 1128.
             Find(s, 14, 25491).data = Group([](auto& e) { e[5].bytes = 1064; });
         },
         {"RT_ICON 6: 1064 bytes, but its header, palette, colour bitmap and mask take 1128"}},
        // The payload records.
        {"a gap in the IDs",
         [](Items& s) { Find(s, 10, 1001).name = Id(1005); },
         {"RT_RCDATA IDs are not 1000 upward without gaps: 1001 missing before 1002",
          "RT_RCDATA IDs are not 1000 upward without gaps: 1003 to 1004 missing before 1005"}},
        {"IDs that start above 1000",
         [](Items& s) { Find(s, 10, 1000).name = Id(1003); },
         {"1000 missing before 1001"}},
        {"an ID below 1000",
         [](Items& s) { Find(s, 10, 1000).name = Id(999); },
         {"RT_RCDATA 999: below 1000", "1000 missing before 1001"}},
        {"one ID twice",
         [](Items& s) {
             // The same type and ID under a second language, which is how one ID can stand twice
             // in a resource tree. The language is therefore a violation too, and it comes first.
             s.push_back({Id(10), Id(1002), RecordBytes("extra.txt", "x"), Id(1033)});
         },
         {"RT_RCDATA 1002: language 1033", "RT_RCDATA 1002 appears more than once"}},
        {"a named record",
         [](Items& s) {
             // A record with a name has no place in the numbering, and the numbered ones stay
             // without a gap, so the name is the one violation.
             s.push_back({Id(10), Named(u"EXTRA"), RecordBytes("extra.txt", "x")});
         },
         {"RT_RCDATA \"EXTRA\": named, not numbered from 1000"}},
        {"a resource that is no record",
         [](Items& s) { Find(s, 10, 1000).data = {'o', 'P', 'L', 'E', 0, 0}; },
         {"RT_RCDATA 1000: not a payload record"}},
        {"a record cut short",
         [](Items& s) { Find(s, 10, 1000).data.resize(kRecordHeaderSize + 5); },
         {"RT_RCDATA 1000: a damaged payload record (its lengths do not fit its 29 bytes)"}},
        {"a first reserved field of 7",
         [](Items& s) { PutLe(Find(s, 10, 1000).data, 4, 7, 4); },
         {"RT_RCDATA 1000: reserved fields 7 and 0, not 1 and 0"}},
        {"a second reserved field of 65535",
         [](Items& s) { PutLe(Find(s, 10, 1002).data, 8, 0xFFFF, 2); },
         {"RT_RCDATA 1002: reserved fields 1 and 65535, not 1 and 0"}},
        {"bytes behind the data",
         [](Items& s) { Find(s, 10, 1000).data.insert(Find(s, 10, 1000).data.end(), 3, 0); },
         {"RT_RCDATA 1000: 3 bytes follow the record's data"}},
        {"names equal regardless of case",
         [](Items& s) { Find(s, 10, 1000).data = RecordBytes("OSTRELUPDATER.EXE", "x"); },
         {"RT_RCDATA 1001: name \"OstrelUpdater.exe\" equals that of RT_RCDATA 1000 "
          "regardless of case"}},
        // The packer's rule, which a blank keeps.
        {"a name with a blank",
         [](Items& s) { Find(s, 10, 1000).data = RecordBytes("read me.txt", "x"); },
         {}},
        {"a name with a path",
         [](Items& s) { Find(s, 10, 1000).data = RecordBytes("..\\boot.ini", "x"); },
         {"name \"..\\\\boot.ini\" holds '\\', '/', ':'"}},
        {"a name with a character Windows refuses",
         [](Items& s) { Find(s, 10, 1000).data = RecordBytes("what?.txt", "x"); },
         {"name \"what?.txt\" holds '\\', '/', ':'"}},
        {"a device name",
         [](Items& s) { Find(s, 10, 1000).data = RecordBytes("com1.txt", "x"); },
         {"name \"com1.txt\" is a name Windows reserves for a device"}},
        {"a name ending in a dot",
         [](Items& s) { Find(s, 10, 1000).data = RecordBytes("readme.", "x"); },
         {"name \"readme.\" ends in a dot or a space"}},
        {"a name with a byte above 0x7F",
         [](Items& s) { Find(s, 10, 1000).data = RecordBytes("caf\xE9.txt", "x"); },
         {"holds bytes above 0x7F, which Windows reads in the code page"}},
        {"no setup program",
         [](Items& s) { Find(s, 10, 1002).data = RecordBytes("Setup.exe", "MZ"); },
         {"the setup program \"OstrelUpdaterSetup.exe\" is not in the payload"}},
        {"the updater program in the wrong case",
         [](Items& s) { Find(s, 10, 1001).data = RecordBytes("ostrelupdater.exe", "MZ"); },
         {"the updater program \"OstrelUpdater.exe\" is not in the payload"}},
    };
    for (const RuleCase& c : cases) {
        ExpectViolations(c, GoodStubItems(), CheckScope::AnyStub);
    }
}

// Names of a payload made for one code page, as `stubtool pack --name-code-page` stores
// them: text of that code page, still no device, and compared regardless of the case of
// the text's own letters only.
TEST(InspectCheck, NamesOfOneCodePage) {
    // Byte strings mean different names in different code pages, so each case gives raw bytes
    // together with the page they are read in.
    const struct {
        const char* name;
        std::vector<std::string> recordNames; // RT_RCDATA 1000, then 1003 upward
        // 0 for none. In a double-byte page such as 936 the bytes 81 41 and 81 61 are two
        // different characters, although 41 and 61 alone are "A" and "a". Lowering the case byte
        // by byte would wrongly make those names equal.
        unsigned codePage;
        std::vector<std::string> violations;
    } cases[] = {
        {"\u8BF4\u660E.txt in code page 936", {"\xCB\xB5\xC3\xF7.txt"}, 936, {}},
        {"the same without a code page", {"\xCB\xB5\xC3\xF7.txt"}, 0, {"holds bytes above 0x7F"}},
        {"no text of code page 936", {"\xFF\xFE.txt"}, 936, {"is no text of code page 936"}},
        {"COM and superscript one in code page 949",
         {"COM\xA9\xF6.txt"},
         949,
         {"is a name Windows reserves for a device"}},
        {"trail bytes that are letters in ASCII", {"\x81\x41.txt", "\x81\x61.txt"}, 936, {}},
        // NTFS upper-cases letters beyond ASCII too: these pairs are one file there.
        {"E acute in two cases in code page 1252",
         {"\xC9.txt", "\xE9.txt"},
         1252,
         {"RT_RCDATA 1003: name \"\\xE9.txt\" equals that of RT_RCDATA 1000 regardless of case"}},
        {"Cyrillic in two cases in code page 1251",
         {"\xD4\xE0\xE9\xEB.txt", "\xF4\xE0\xE9\xEB.txt"},
         1251,
         {"regardless of case"}},
        {"full-width a and A in code page 932",
         {"\x82\x81.txt", "\x82\x60.txt"},
         932,
         {"regardless of case"}},
        {"e acute and e grave in code page 1252", {"\xE9.txt", "\xE8.txt"}, 1252, {}},
    };
    // The page matters for equality too: C9 and E9 are one letter in two cases in page 1252, while
    // E9 and E8 there are two letters.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Makes a RuleCase on the spot so that both tables share one comparison. The bend refers
        // to c, which is fine because it runs before the call returns.
        ExpectViolations({c.name,
                          [&](Items& s) {
                              // The first name goes into a record that exists already, so a case
                              // with one name leaves the IDs and their count alone.
                              Find(s, 10, 1000).data = RecordBytes(c.recordNames[0], "x");
                              for (size_t i = 1; i < c.recordNames.size(); ++i) {
                                  // For i = 1 the ID is 1003, the next after the small stub's
                                  // 1002. A gap would add a violation that has nothing to do with
                                  // names.
                                  s.push_back({Id(10), Id(static_cast<uint16_t>(1002 + i)),
                                               RecordBytes(c.recordNames[i], "y")});
                              }
                          },
                          c.violations},
                         GoodStubItems(), CheckScope::AnyStub, c.codePage);
    }
}

TEST(InspectCheck, TheProductsStubAlsoKeepsItsProgramIdsAndCount) {
    // Exchanges the contents and leaves the IDs, so a program moves to another number while the
    // numbering stays without gaps.
    const auto swap = [](Items& s, uint16_t a, uint16_t b) {
        std::swap(Find(s, 10, a).data, Find(s, 10, b).data);
    };
    const RuleCase cases[] = {
        {"the product's stub", [](Items&) {}, {}},
        {"one record short",
         [](Items& s) { Remove(s, 10, 1043); },
         {"the payload holds 43 resources, not the product's 44"}},
        {"one record more",
         [](Items& s) {
             // 1044 follows the last ID, 1043, so the count of 45 is the only thing wrong.
             s.push_back({Id(10), Id(1044), RecordBytes("extra.html", "<p>")});
         },
         {"the payload holds 45 resources, not the product's 44"}},
        {"the setup program one place early",
         [&](Items& s) { swap(s, 1037, 1038); },
         {"the setup program \"OstrelUpdaterSetup.exe\" is RT_RCDATA 1037, not RT_RCDATA 1038"}},
        {"the updater program first",
         [&](Items& s) { swap(s, 1000, 1001); },
         {"the updater program \"OstrelUpdater.exe\" is RT_RCDATA 1000, not RT_RCDATA 1001"}},
        {"no updater program",
         [](Items& s) { Find(s, 10, 1001).data = RecordBytes("Updater.exe", "MZ"); },
         {"the updater program \"OstrelUpdater.exe\" is not in the payload"}},
    };
    // Each case runs as the product's stub first, where the count and the places of the two
    // programs are fixed.
    for (const RuleCase& c : cases) {
        ExpectViolations(c, ProductStubItems(), CheckScope::ProductStub);
        // None of these rules binds any other stub.
        if (c.violations.size() == 1 && c.violations[0].find("not in") == std::string::npos) {
            // The same bend with no violations expected. The four cases about count or place get
            // here; the good stub has nothing to relax, and a program that is "not in the payload"
            // is missing from any stub.
            ExpectViolations({c.name, c.bend, {}}, ProductStubItems(), CheckScope::AnyStub);
        }
    }
    // The small stub held to the product's rules. Its updater program is 1001 as required, so just
    // the count and the place of the setup program are reported.
    ExpectViolations({"a stub of three records",
                      [](Items&) {},
                      {"the payload holds 3 resources, not the product's 44",
                       "the setup program \"OstrelUpdaterSetup.exe\" is RT_RCDATA 1002, not "
                       "RT_RCDATA 1038"}},
                     GoodStubItems(), CheckScope::ProductStub);
}

// --- The file as a whole: the loader's rules and the checksum ------------------------

// A signed stub in miniature, laid out as the loader takes it and with its checksum.
Bytes SignedStub(PeKind kind, Layout& layout) {
    // The returned bytes are the starting point for patching, and `layout` receives the offsets to
    // patch at. It must come from the same build as the bytes.
    ImageBuilder builder;
    builder.kind = kind;
    builder.items = GoodStubItems();
    // A signature makes the file longer than its sections, so the whole-file check also meets data
    // behind them.
    builder.signatureLength = 100;
    // Without this the file is not promised to keep the loader's rules, and the case that expects
    // no violations depends on them.
    builder.loaderLayout = true;
    return builder.Build(&layout);
}

using KindAndSentence = std::pair<std::string, std::string>;

// The check of `file` with its bytes read through `bytes`.
std::vector<KindAndSentence> CheckWholeFile(const Bytes& file, const pe::ByteSource& bytes) {
    // The image and the headers are read from `file` itself; `bytes` goes to the whole-file check
    // alone. A source that fails therefore shows up there and not as a failed read of the headers.
    PeImage image;
    pe::PeHeaders headers;
    const pe::Status read = ReadPeImage(ViewOf(file), image);
    EXPECT_TRUE(read) << read.sentence();
    const pe::Status readHeaders = pe::ReadPeHeaders(ViewOf(file), headers);
    EXPECT_TRUE(readHeaders) << readHeaders.sentence();
    // The certificate field is chosen from the file, because the callers pass PE32 and PE32+
    // files.
    const InspectModel model = ModelOf(image, ViewOf(file), ReaderFieldFor(ViewOf(file)));
    // Check leaves this argument out; passing it makes CheckStub look at the file as a whole as
    // well as at its resources.
    const ImageFile whole{headers, bytes};
    std::vector<KindAndSentence> found;
    for (const Violation& violation : CheckStub(model, CheckScope::AnyStub, 0, &whole)) {
        // Keeps the kind beside the sentence, so the tests also pin the names of the kinds.
        found.emplace_back(ViolationKindName(violation), ViolationSentence(violation));
    }
    return found;
}

// The counterpart for pairs, so that failures of the whole-file tests print the kind too.
std::string Lines(const std::vector<KindAndSentence>& lines) {
    std::string all;
    for (const auto& [kind, sentence] : lines) {
        all += "  " + kind + ": " + sentence + "\n";
    }
    return all;
}

// Each found violation of the expected kind and holding its words, where "{checksum}"
// stands for `checksum`.
bool Match(const std::vector<KindAndSentence>& found, const std::vector<KindAndSentence>& expected,
           uint32_t checksum) {
    // The checksum is known only once the stub is built, so the table holds this mark and the
    // number goes in here.
    const std::string placeholder = "{checksum}";
    char hex[16];
    // Eight lower-case digits with leading zeros, as the sentences write it: 0x1a2b becomes
    // "0x00001a2b". That is ten characters and the final zero, which fit in 16.
    std::snprintf(hex, sizeof hex, "0x%08x", checksum);
    bool match = found.size() == expected.size();
    for (size_t i = 0; match && i < found.size(); ++i) {
        // A copy, since the table is used again for the second kind of file, whose checksum is its
        // own.
        std::string words = expected[i].second;
        const size_t at = words.find(placeholder);
        // Replaces the first mark; words without one are compared as they are.
        if (at != std::string::npos) {
            words.replace(at, placeholder.size(), hex);
        }
        // The kind must be equal, while the sentence need only hold the words.
        match =
            found[i].first == expected[i].first && found[i].second.find(words) != std::string::npos;
    }
    return match;
}

TEST(InspectCheck, HoldsTheFileToTheLoadersRulesAndItsChecksum) {
    const struct {
        const char* name;
        // Patches the finished bytes, not the items, because these rules concern fields that the
        // builder would otherwise fill in correctly.
        std::function<void(Bytes&, const Layout&)> bend;
        // Exactly these violations, in this order: each its kind and words of its sentence,
        // where {checksum} stands for the checksum of the stub as it was made.
        std::vector<KindAndSentence> violations;
    } cases[] = {
        {"the stub as it was made", [](Bytes&, const Layout&) {}, {}},
        {"no checksum",
         [](Bytes& f, const Layout& at) { PutLe(f, at.optionalHeader + kCheckSumField, 0, 4); },
         {}},
        {"a wrong checksum",
         [](Bytes& f, const Layout& at) {
             // The sum leaves the CheckSum field itself out, so the right value is still that of
             // the stub as made, and {checksum} can stand for it. A CheckSum of 0 in the case
             // before counts as none given and is no violation.
             PutLe(f, at.optionalHeader + kCheckSumField, 0x12345678, 4);
         },
         {{"checksum_wrong", "CheckSum is 0x12345678 where the file's checksum is {checksum}"}}},
        {"SizeOfImage patched to 0x1000, the checksum left as it was",
         [](Bytes& f, const Layout& at) {
             // Here the stored value is the old checksum and the computed one is new, so the
             // expected words end at "where". The loader's rule is reported before the checksum.
             PutLe(f, at.optionalHeader + kSizeOfImageField, 0x1000, 4);
         },
         {{"loader_rule", "SizeOfImage is 4096 where the sections end at "},
          {"checksum_wrong", "CheckSum is {checksum} where"}}},
        {"FileAlignment 0x300, the checksum left as it was",
         [](Bytes& f, const Layout& at) {
             // 0x300 is 768, which is not a power of two.
             PutLe(f, at.optionalHeader + kFileAlignmentField, 0x300, 4);
         },
         {{"loader_rule",
           "the file alignment 768 and section alignment 4096 are not ones the loader takes"},
          {"checksum_wrong", "CheckSum is {checksum} where"}}},
        // What could not be read comes first, then the file as a whole, then the resources.
        {"a resource that runs off the end",
         [](Bytes& f, const Layout& at) { PutLe(f, at.firstDataEntry + 4, 0x7FFFFFFF, 4); },
         {{"data_outside_file", "RT_STRING 459 language 0: its 2147483647 bytes at RVA"},
          {"checksum_wrong", "CheckSum is {checksum} where"}}},
    };
    // CheckSum, SizeOfImage and FileAlignment lie at the same offsets in both kinds of optional
    // header, so one set of patches serves the two.
    for (PeKind kind : {PeKind::Pe32, PeKind::Pe32Plus}) {
        Layout layout;
        const Bytes made = SignedStub(kind, layout);
        // Read before any bend, which may overwrite the field.
        const uint32_t checksum = GetLe32(made, layout.optionalHeader + kCheckSumField);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(kind == PeKind::Pe32 ? "PE32: " : "PE32+: ") + c.name);
            // A new copy for each case, so that patches do not add up.
            Bytes file = made;
            c.bend(file, layout);
            // The source reads the bent copy, so the sum is made over the bytes the case has
            // changed.
            const auto found = CheckWholeFile(file, pe::MemorySource(ViewOf(file)));
            EXPECT_TRUE(Match(found, c.violations, checksum)) << "expected:\n"
                                                              << Lines(c.violations) << "found:\n"
                                                              << Lines(found);
        }
    }
}

// A file that shrinks while it is summed: its check fails with the reader's reason, never
// passes on a checksum it could not compute.
TEST(InspectCheck, AFileThatCannotBeReadToItsEndFails) {
    // Plays the shrinking file: it gives the full size but has just the first half of the bytes.
    class HalfSource final : public pe::ByteSource {
      public:
        // Keeps a view of the first half, not a copy, so `file` must outlive the source.
        explicit HalfSource(const Bytes& file)
            : size_(file.size()), half_(ImageView{file.data(), file.size() / 2}) {}
        // The full size makes the reader go on past the middle, where the bytes end.
        uint64_t Size() const override { return size_; }
        bool Read(uint64_t offset, uint8_t* out, size_t size) const override {
            // The case needs a range beyond the half to come back as false.
            return half_.Read(offset, out, size);
        }
        // The violation ends with this text after a colon, which shows that the source's own
        // reason is passed on.
        std::string ReadError() const override { return "the file changed while it was read"; }

      private:
        uint64_t size_;
        pe::MemorySource half_;
    };
    Layout layout;
    const Bytes file = SignedStub(PeKind::Pe32, layout);
    // Compares whole sentences, and the one violation has to be the failed read: no checksum_wrong
    // from a partial sum, and no empty list. The same stub passes when it is read in full, so the
    // source is the cause.
    EXPECT_EQ(CheckWholeFile(file, HalfSource(file)),
              (std::vector<KindAndSentence>{
                  {"file_unreadable", "the file could not be read for its checksum: the file "
                                      "changed while it was read"}}));
}

// The same damage as in the table above, but without the whole-file part, so the violation does
// not depend on it.
TEST(InspectCheck, WhatCouldNotBeReadIsAViolation) {
    ImageBuilder builder;
    builder.items = GoodStubItems();
    Layout layout;
    Bytes file = builder.Build(&layout);
    // A data entry begins with the RVA, and the size follows at offset 4. 0x7FFFFFFF is
    // 2147483647, the number in the expected sentence.
    PutLe(file, layout.firstDataEntry + 4, 0x7FFFFFFF, 4); // RT_STRING 459 runs off the end
    PeImage image;
    const pe::Status read = ReadPeImage(ViewOf(file), image);
    // The read has to succeed: one bad entry does not stop the reader, and the fault comes out
    // later as a violation of the check.
    ASSERT_TRUE(read) << read.sentence();
    const std::vector<std::string> found = Sentences(
        CheckStub(ModelOf(image, ViewOf(file), CertificateField::Pe32), CheckScope::AnyStub));
    // Fatal, because the next statement takes the first element.
    ASSERT_FALSE(found.empty());
    // Looks at the first violation alone, since what could not be read comes before the rest;
    // others may follow it.
    EXPECT_NE(found[0].find("RT_STRING 459 language 0: its 2147483647 bytes at RVA"),
              std::string::npos)
        << Lines(found);
}

} // namespace

} // namespace stubtool
