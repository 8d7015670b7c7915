/*
 * Runs CheckStub over whole PE images and compares the violations it returns with the expected
 * ones. Check is the common path: it builds a file from a list of resource items, reads it back
 * with ReadPeImage and hands the image to CheckStub. GoodStubItems is the starting point and must
 * give no violation; the table then bends a fresh copy per case, with Find, Remove and Group as
 * the tools for that. The last test damages the finished file instead, because a false size in a
 * resource's data entry cannot be expressed in the items.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/unit/inspect_test_image.h"
#include "tools/stubtool/inspect_check.h"

namespace {

using namespace inspecttest;
using Items = std::vector<Item>;

// Gives a reference into `items`, so a bend can assign to the item's name, language or data in
// place. Adding or removing items afterwards may invalidate it. With two items of the same type
// and ID, the first one wins.
Item& Find(Items& items, uint16_t type, uint16_t name) {
    for (Item& item : items) {
        if (item.type.Is(type) && item.name.Is(name)) {
            return item;
        }
    }
    // ADD_FAILURE marks the test as failed but does not leave the function, so a reference must
    // still be returned.
    ADD_FAILURE() << "no resource " << type << "/" << name << " in the fixture";
    // A stand-alone item that the caller may write to without harm to the fixture. It is static,
    // so the reference outlives the call, and what one caller writes to it stays there for the
    // next.
    static Item none;
    return none;
}

// Without a name this removes the whole type. `name` is an int so that -1 can mean "any", a value
// that no 16-bit ID can take. The order of the remaining items is kept, and removing something
// that is not there passes silently, unlike Find.
void Remove(Items& items, uint16_t type, int name = -1) {
    items.erase(std::remove_if(items.begin(), items.end(),
                               [&](const Item& item) {
                                   return item.type.Is(type) &&
                                          (name < 0 || item.name.Is(static_cast<uint16_t>(name)));
                               }),
                items.end());
}

// The group as GoodStubItems makes it, with `change` applied to the entries first.
Bytes Group(std::function<void(std::vector<GroupEntry>&)> change) {
    // The fields are width, depth, byte length and RT_ICON ID. The length is header, palette,
    // colour rows and mask rows, with rows padded to 4 bytes. For 48 x 48 at 8 bits that is 40 +
    // 256 * 4 + 48 * 48 + 48 * 8 = 3752; at 32 bits there is no palette, so 40 + 48 * 48 * 4 + 48
    // * 8 = 9640.
    std::vector<GroupEntry> entries = {
        {48, 8, 3752, 1},  {32, 8, 2216, 2},  {16, 8, 1384, 3},
        {48, 32, 9640, 4}, {32, 32, 4264, 5}, {16, 32, 1128, 6},
    };
    // Called unconditionally, so a caller that wants the group unchanged passes a lambda that does
    // nothing; an empty std::function would throw here.
    change(entries);
    return IconGroupBytes(entries);
}

// The character takes one UTF-16 unit, so `count` is also the length that the string table stores.
std::u16string Characters(size_t count) {
    return std::u16string(count, u'\u5B57');
}

// A failed read is reported with EXPECT_TRUE, since the ASSERT macros need a function that returns
// void. CheckStub then still runs on whatever the image holds. `file` is a named local because the
// image is read through a view of it, and it lives until CheckStub has returned.
std::vector<std::string> Check(const Items& items) {
    ImageBuilder builder;
    builder.items = items;
    const Bytes file = builder.Build();
    PeImage image;
    std::string error;
    EXPECT_TRUE(ReadPeImage(ViewOf(file), image, error)) << error;
    return CheckStub(image);
}

// An empty list gives an empty string, which lets a test compare with "" and have the failure
// message print the violations themselves.
std::string Lines(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) {
        all += "  " + line + "\n";
    }
    return all;
}

// The base for the table below: if the unbent items already gave a violation, the cases there
// would fail by the extra line.
TEST(InspectCheck, AStubThatKeepsEveryRulePasses) {
    EXPECT_EQ(Lines(Check(GoodStubItems())), "");
}

// One way to break the stub. Where a bend would upset a second rule as well, it either repairs
// that side effect or lists the second line too.
struct RuleCase {
    const char* name;
    std::function<void(Items&)> bend;
    // Exactly these violations, in this order: each line holds its words.
    std::vector<std::string> violations;
};

TEST(InspectCheck, NamesEachBrokenRule) {
    const RuleCase cases[] = {
        // The five types, no others.
        {"an extra type",
         [](Items& s) {
             s.push_back({Id(16), Id(1), {0}});
         },
         {"unexpected resource type RT_VERSION (16)"}},
        {"a type Windows does not define",
         [](Items& s) {
             s.push_back({Id(77), Id(1), {0}});
         },
         {"unexpected resource type 77"}},
        {"a named type",
         [](Items& s) {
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
        {"a short caption",
         [](Items& s) {
             // Block 459 holds the strings from (459 - 1) * 16 = 7328 on, so slot 2 is string 7330
             // and slot 3 is string 7331. Slot 3 keeps its right length of 37, which leaves one
             // violation.
             Find(s, 6, 459).data = StringBlockBytes({{2, Characters(9)}, {3, Characters(37)}});
         },
         {"string 7330: length 9, not 10"}},
        {"a long message",
         [](Items& s) {
             Find(s, 6, 459).data = StringBlockBytes({{2, Characters(10)}, {3, Characters(38)}});
         },
         {"string 7331: length 38, not 37"}},
        {"a third string in the block",
         [](Items& s) {
             // Slot 15 is the last of the block: 7328 + 15 = 7343. The slots besides 2 and 3 have
             // to be empty, so even one character counts.
             Find(s, 6, 459).data =
                 StringBlockBytes({{2, Characters(10)}, {3, Characters(37)}, {15, Characters(1)}});
         },
         {"string 7343: length 1, not 0"}},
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
        // The icon group.
        {"the group under another ID",
         [](Items& s) { Find(s, 14, 25491).name = Id(1); },
         {"RT_GROUP_ICON 1: unexpected", "RT_GROUP_ICON 25491 is missing"}},
        {"a second group",
         [](Items& s) {
             // The copy is a faultless group, so it is reported for its ID alone.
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
             // Four bytes are too few for the 6-byte header of an icon group, and the type word is
             // 2 where an icon has 1. One line is expected: nothing further is said about entries
             // that cannot be read.
             Find(s, 14, 25491).data = {0, 0, 2, 0};
         },
         {"RT_GROUP_ICON 25491: not an icon group"}},
        // The icon images.
        {"a seventh image",
         [](Items& s) {
             // The image has a depth that none of the six has, yet the expected line is about its
             // ID alone.
             s.push_back({Id(3), Id(7), DibBytes(16, 4)});
         },
         {"RT_ICON 7: unexpected"}},
        {"an image missing", [](Items& s) { Remove(s, 3, 4); }, {"RT_ICON 4 is missing"}},
        {"a PNG image",
         [](Items& s) {
             // These 12 bytes replace a DIB of 2216 while the group stays as it was, so the length
             // in the group entry is reported along with the format.
             Find(s, 3, 2).data = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13};
         },
         {"icon group entry 2 gives 2216 bytes, but RT_ICON 2 has 12",
          "RT_ICON 2: not a DIB with a 40-byte bitmap header"}},
        {"an image at the wrong depth",
         [](Items& s) {
             // A well-formed image of the wrong depth: 48 x 48 at 32 bits takes 9640 bytes.
             Find(s, 3, 1).data = DibBytes(48, 32);
             // Brings the group entry in line with the new length. Without it the mismatch of 3752
             // and 9640 would add a second violation.
             Find(s, 14, 25491).data = Group([](auto& e) { e[0].bytes = 9640; });
         },
         {"RT_ICON 1: width 48, height field 96, 32 bits; expected 48, 96, 8"}},
        {"an image without the mask's doubled height",
         [](Items& s) { PutLe(Find(s, 3, 5).data, 8, 32, 4); },
         {"RT_ICON 5: width 32, height field 32, 32 bits; expected 32, 64, 32"}},
        {"a 16-colour palette",
         [](Items& s) {
             // With 16 palette entries the image takes 40 + 16 * 4 + 16 * 16 + 16 * 4 = 424 bytes
             // instead of 1384.
             Find(s, 3, 3).data = DibBytes(16, 8, 16);
             // The entry follows the new length, so the palette is the sole fault left.
             Find(s, 14, 25491).data = Group([](auto& e) { e[2].bytes = 424; });
         },
         {"RT_ICON 3: a palette of 16 colours, not 256"}},
        {"an image without its mask",
         [](Items& s) {
             // The mask of a 16 x 16 image is 16 rows of 4 bytes, 64 in all, and lies at the end;
             // cutting it off leaves 1128 - 64 = 1064 bytes.
             Find(s, 3, 6).data.resize(1128 - 64);
             // Again the group entry must agree with the shortened image, or its length would be
             // reported too.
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
             // A second 1002 beside the neutral one differs from it by language, so the language
             // rule and the rule against repeated IDs both speak up.
             s.push_back({Id(10), Id(1002), RecordBytes("extra.txt", "x"), Id(1033)});
         },
         {"RT_RCDATA 1002: language 1033", "RT_RCDATA 1002 appears more than once"}},
        {"a named record",
         [](Items& s) {
             // A record with a string name has no place in the numbering, so no gap is reported
             // for it.
             s.push_back({Id(10), Named(u"EXTRA"), RecordBytes("extra.txt", "x")});
         },
         {"RT_RCDATA \"EXTRA\": named, not numbered from 1000"}},
        {"a resource that is no record",
         [](Items& s) { Find(s, 10, 1000).data = {'o', 'P', 'L', 'E', 0, 0}; },
         {"RT_RCDATA 1000: not a payload record"}},
        {"a record cut short",
         [](Items& s) { Find(s, 10, 1000).data.resize(kRecordHeaderSize + 5); },
         {"RT_RCDATA 1000: a damaged payload record (its lengths do not fit its 29 bytes)"}},
        {"bytes behind the data",
         [](Items& s) { Find(s, 10, 1000).data.insert(Find(s, 10, 1000).data.end(), 3, 0); },
         {"RT_RCDATA 1000: 3 bytes follow the record's data"}},
        {"names equal regardless of case",
         [](Items& s) { Find(s, 10, 1000).data = RecordBytes("OSTRELUPDATER.EXE", "x"); },
         {"RT_RCDATA 1001: name \"OstrelUpdater.exe\" equals that of RT_RCDATA 1000 "
          "regardless of case"}},
        {"a name with a blank",
         [](Items& s) { Find(s, 10, 1000).data = RecordBytes("read me.txt", "x"); },
         {"name \"read me.txt\" holds characters other than ASCII letters, digits"}},
        {"a name with a path",
         [](Items& s) { Find(s, 10, 1000).data = RecordBytes("..\\boot.ini", "x"); },
         {"name \"..\\\\boot.ini\" holds characters other than"}},
        {"no setup program",
         [](Items& s) { Find(s, 10, 1002).data = RecordBytes("Setup.exe", "MZ"); },
         {"the setup program \"OstrelUpdaterSetup.exe\" is not in the payload"}},
        {"the updater program in the wrong case",
         [](Items& s) { Find(s, 10, 1001).data = RecordBytes("ostrelupdater.exe", "MZ"); },
         {"the updater program \"OstrelUpdater.exe\" is not in the payload"}},
    };
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that one bend cannot leak into the next.
        Items items = GoodStubItems();
        c.bend(items);
        const std::vector<std::string> found = Check(items);
        // The counts are compared first. This catches surplus violations, and it keeps the index
        // below within both lists.
        bool match = found.size() == c.violations.size();
        for (size_t i = 0; match && i < found.size(); ++i) {
            // A substring is enough, so a case may quote just the telling part of a line; position
            // matters, as line i is compared with expectation i.
            match = found[i].find(c.violations[i]) != std::string::npos;
        }
        // A single verdict per case, with both lists in the message. EXPECT lets the remaining
        // cases run after a mismatch.
        EXPECT_TRUE(match) << "expected:\n" << Lines(c.violations) << "found:\n" << Lines(found);
    }
}

// ReadPeImage accepts the file although one resource cannot be read; the fault has to surface as a
// violation from CheckStub.
TEST(InspectCheck, WhatCouldNotBeReadIsAViolation) {
    ImageBuilder builder;
    builder.items = GoodStubItems();
    Layout layout;
    Bytes file = builder.Build(&layout);
    // A resource data entry starts with the 4-byte RVA, followed by the 4-byte size, hence the
    // offset of 4. The value 0x7FFFFFFF is the 2147483647 in the expected text.
    PutLe(file, layout.firstDataEntry + 4, 0x7FFFFFFF, 4); // RT_STRING 459 runs off the end
    PeImage image;
    std::string error;
    ASSERT_TRUE(ReadPeImage(ViewOf(file), image, error)) << error;
    const std::vector<std::string> found = CheckStub(image);
    // Stops the test here when the list is empty, because found[0] below would then read out of
    // bounds.
    ASSERT_FALSE(found.empty());
    EXPECT_NE(found[0].find("RT_STRING 459 language 0: its 2147483647 bytes at RVA"),
              std::string::npos)
        << Lines(found);
}

} // namespace
