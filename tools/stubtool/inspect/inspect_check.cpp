/*
 * Compares the parsed model of a built stub with what such a stub must hold, and returns one
 * sentence for each difference; an empty list means it passed. CheckStub begins with the problems
 * met while reading and then runs its checks in a fixed order, each adding to the same list. A
 * failed check does not stop the others, but one ends early where further findings would only
 * follow from the first. Resources without data are passed over, as the reading problems name them
 * already. The product scope adds a record count and two fixed IDs.
 */
#include "tools/stubtool/inspect/inspect_check.h"

#include "tools/stubtool/ascii.h"
#include "tools/stubtool/platform/code_page.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "driver/installation.h"
#include "payload/payload_record.h"
#include "payload/working_directory.h"
#include "res/resource_ids.h"
#include "tools/pe/pe_bytes.h"
#include "tools/stubtool/inspect/inspect_manifest.h"
#include "tools/stubtool/inspect/inspect_resources.h"
#include "tools/stubtool/inspect/inspect_text.h"

using pe::ReadLe16;
using pe::ReadLe32;

namespace {

using Violations = std::vector<std::string>;

// CheckTypes uses this list both ways: a type outside it is unexpected, and one of these that is
// absent is missing.
constexpr uint16_t kStubTypes[] = {kRtString, kRtManifest, kRtGroupIcon, kRtIcon, kRtRcdata};
constexpr uint16_t kManifestId = 1;
constexpr uint16_t kFirstPayloadId = 1000;

// The failure report's caption ("Ostrel" and the word for updater) and its message, whose
// parentheses are full-width and whose full stops are ideographic.
struct ExpectedString {
    uint16_t id;
    std::u16string_view text;
};
// Compared code unit by code unit with the stored strings. The insert 0x%1!x! is part of the
// expected text, in its unformatted form. An ID without an entry here must have an empty string.
constexpr ExpectedString kReportStrings[] = {
    {IDS_REPORT_CAPTION, u"Ostrel \u66F4\u65B0\u5668"},
    {IDS_REPORT_MESSAGE,
     u"\u5B89\u88C5\u65E0\u6CD5\u7EE7\u7EED\u8FDB\u884C\uFF08\u9519\u8BEF\u7801 = "
     u"0x%1!x!\uFF09\u3002\u60A8\u53EF\u4EE5\u8FD4\u56DE\u7F51\u7AD9\u5E76\u91CD\u65B0"
     u"\u5C1D\u8BD5\u3002"}};

struct ExpectedIcon {
    uint16_t id;
    uint32_t pixels;
    uint16_t bitCount;
};
// The order counts: entry i of the icon group is held against element i. The same table gives the
// RT_ICON resources that must exist, so an added image has to be entered once.
constexpr ExpectedIcon kIcons[] = {{1, 48, 8},  {2, 32, 8},  {3, 16, 8},
                                   {4, 48, 32}, {5, 32, 32}, {6, 16, 32}};
constexpr uint32_t kPaletteEntries = 256;

// The product's own stub: the sample product's 44 files in the order of res/payload.list.
constexpr size_t kProductRecordCount = 44;
constexpr uint16_t kProductUpdaterId = 1001;
constexpr uint16_t kProductSetupId = 1038;

// The first item of the model's list whose resource has this ID, as the loader takes it.
template <typename Item> const Item* Find(const std::vector<Item>& items, uint16_t id) {
    // The pointer leads into `items` and holds as long as that vector is unchanged. Further items
    // with the same ID, such as one in another language, are not returned.
    for (const Item& item : items) {
        if (item.resource->name.Is(id)) {
            return &item;
        }
    }
    return nullptr;
}

// Every item of `items` whose resource is not one of `wanted` is unexpected.
template <typename Item>
void CheckOnly(const std::vector<Item>& items, const std::set<uint16_t>& wanted,
               const std::string& why, Violations& out) {
    for (const Item& item : items) {
        const ResourceKey& name = item.resource->name;
        // A string name is tested first, because its numeric ID says nothing.
        if (name.isString || wanted.count(name.id) == 0) {
            out.push_back(DescribeResource(*item.resource) + ": unexpected; " + why);
        }
    }
}

// "RT_ICON (3)", "77" or "\"NAME\"": a type as the list of types names it.
std::string TypeWithNumber(const ResourceKey& type) {
    const char* name = type.isString ? nullptr : KnownTypeName(type.id);
    // String types and numbers without a known name are both left to DescribeKey.
    if (name == nullptr) {
        return DescribeKey(type);
    }
    return std::string(name) + " (" + std::to_string(type.id) + ")";
}

void CheckTypes(const InspectModel& model, Violations& out) {
    std::set<uint16_t> seen;
    for (const TypeSummary& summary : model.types) {
        const ResourceKey& type = *summary.type;
        if (!type.isString) {
            seen.insert(type.id);
        }
        const bool stubType =
            !type.isString && std::find(std::begin(kStubTypes), std::end(kStubTypes), type.id) !=
                                  std::end(kStubTypes);
        if (!stubType) {
            out.push_back("unexpected resource type " + TypeWithNumber(type));
        }
    }
    // The only place that reports a type as wholly absent. The checks of strings, manifest and
    // icons stay silent when their list is empty, so that one fault gives one message.
    for (uint16_t type : kStubTypes) {
        ResourceKey key;
        key.id = type;
        if (seen.count(type) == 0) {
            out.push_back("missing resource type " + TypeWithNumber(key));
        }
    }
}

void CheckLanguages(const PeImage& image, Violations& out) {
    for (const Resource& resource : image.resources) {
        if (!resource.language.Is(0)) {
            out.push_back(DescribeResource(resource) + ": language " +
                          DescribeKey(resource.language) + ", not neutral (0)");
        }
    }
}

// "\"Ostrel 更新器\" (length 10)", or "empty".
std::string ShownString(std::u16string_view text) {
    // Keeps an absent string readable in the message, where a pair of quotes could be overlooked.
    if (text.empty()) {
        return "empty";
    }
    // The length counts UTF-16 units of the whole text, whatever limit applies to the part shown.
    // It helps when two strings look alike but differ in invisible characters.
    return "\"" + ShownText(text, kMaxTextShown) + "\" (length " + std::to_string(text.size()) +
           ")";
}

void CheckStringBlock(const StringBlockItem& block, Violations& out) {
    const Resource& resource = *block.resource;
    if (resource.data == nullptr) {
        return; // already named as a reading problem
    }
    // Strings that could not be split up must not be compared, so this ends the check of the
    // block.
    if (!block.decoded) {
        out.push_back(DescribeResource(resource) + ": its strings run past its " +
                      std::to_string(resource.size) + " bytes");
        return;
    }
    // Windows stores strings in numbered blocks of 16, counted from 1, so block 7 starts at (7 -
    // 1) * 16 = 96 and ends at 111.
    const uint16_t firstId = static_cast<uint16_t>((resource.name.id - 1) * kStringsPerBlock);
    for (uint16_t i = 0; i < kStringsPerBlock; ++i) {
        const uint16_t id = static_cast<uint16_t>(firstId + i);
        const auto expected =
            std::find_if(std::begin(kReportStrings), std::end(kReportStrings),
                         [&](const ExpectedString& wanted) { return wanted.id == id; });
        // Falls back to an empty text, so a stray string in one of the block's other places is
        // reported as well.
        const std::u16string_view wanted =
            expected != std::end(kReportStrings) ? expected->text : std::u16string_view();
        const std::u16string text = block.Text(i);
        if (text != wanted) {
            out.push_back("string " + std::to_string(id) + ": " + ShownString(text) + ", not " +
                          ShownString(wanted));
        }
    }
}

void CheckStringTable(const InspectModel& model, Violations& out) {
    const std::vector<StringBlockItem>& blocks = model.stringBlocks;
    // The block is derived from the caption alone. The message's ID has to fall into the same
    // block, or its text would never be compared.
    const uint16_t blockId = StringBlockOf(IDS_REPORT_CAPTION);
    CheckOnly(blocks, {blockId},
              "the report's strings are block " + std::to_string(blockId) + " alone", out);
    if (blocks.empty()) {
        return;
    }
    const StringBlockItem* block = Find(blocks, blockId);
    // Reached when there are string blocks but not the right one, which the list of types cannot
    // show.
    if (block == nullptr) {
        const int firstId = (blockId - 1) * kStringsPerBlock;
        out.push_back("RT_STRING " + std::to_string(blockId) + " (strings " +
                      std::to_string(firstId) + " to " +
                      std::to_string(firstId + kStringsPerBlock - 1) + ") is missing");
        return;
    }
    CheckStringBlock(*block, out);
}

void CheckManifest(const InspectModel& model, Violations& out) {
    const std::string manifestName = "RT_MANIFEST " + std::to_string(kManifestId);
    CheckOnly(model.manifests, {kManifestId}, "the manifest is " + manifestName + " alone", out);
    if (model.manifests.empty()) {
        return;
    }
    // CheckOnly has reported the manifests with other IDs by now; here the right one may still be
    // missing beside them.
    const ManifestItem* manifest = Find(model.manifests, kManifestId);
    if (manifest == nullptr) {
        out.push_back(manifestName + " is missing");
        return;
    }
    const Resource& resource = *manifest->resource;
    if (resource.data == nullptr) {
        return; // already named as a reading problem
    }
    // The text check knows nothing of resources, so the resource's description is put in front of
    // each of its findings.
    for (const std::string& violation : CheckManifestText(resource.data, resource.size)) {
        out.push_back(DescribeResource(resource) + ": " + violation);
    }
}

std::string Shape(uint32_t width, uint32_t height, uint32_t bits) {
    return std::to_string(width) + " x " + std::to_string(height) + " at " + std::to_string(bits) +
           " bits";
}

void CheckGroupEntry(const IconGroupEntry& entry, const ExpectedIcon& wanted, size_t position,
                     const std::vector<IconItem>& icons, Violations& out) {
    // Positions are counted from 1 in messages and from 0 in the code.
    const std::string where = "icon group entry " + std::to_string(position + 1);
    // With another image named, its shape and size would be measured against the wrong
    // expectation, so the comparison ends here.
    if (entry.iconId != wanted.id) {
        out.push_back(where + " names RT_ICON " + std::to_string(entry.iconId) + ", not " +
                      std::to_string(wanted.id));
        return;
    }
    // A wrong shape does not end the check, since the byte count below is independent of it.
    if (entry.width != wanted.pixels || entry.height != wanted.pixels ||
        entry.bitCount != wanted.bitCount) {
        out.push_back(where + ": " + Shape(entry.width, entry.height, entry.bitCount) + ", not " +
                      Shape(wanted.pixels, wanted.pixels, wanted.bitCount));
    }
    const IconItem* icon = Find(icons, wanted.id);
    // The group repeats the size of each image, and the two must agree. An image that is absent is
    // left to CheckIconImages.
    if (icon != nullptr && entry.bytesInRes != icon->resource->size) {
        out.push_back(where + " gives " + std::to_string(entry.bytesInRes) +
                      " bytes, but RT_ICON " + std::to_string(wanted.id) + " has " +
                      std::to_string(icon->resource->size));
    }
}

void CheckIconGroup(const InspectModel& model, Violations& out) {
    const std::string groupId = std::to_string(IDI_STUB_ICON);
    // Other icon groups are unexpected because Windows may take one of them as the file's icon.
    CheckOnly(model.iconGroups, {IDI_STUB_ICON}, "the file's icon is group " + groupId + " alone",
              out);
    if (model.iconGroups.empty()) {
        return;
    }
    const IconGroupItem* group = Find(model.iconGroups, IDI_STUB_ICON);
    if (group == nullptr) {
        out.push_back("RT_GROUP_ICON " + groupId + " is missing");
        return;
    }
    if (group->resource->data == nullptr) {
        return; // already named as a reading problem
    }
    // Without a decoded group there is no count and no entry to rely on.
    if (!group->decoded) {
        out.push_back("RT_GROUP_ICON " + groupId + ": not an icon group");
        return;
    }
    if (group->count != std::size(kIcons)) {
        out.push_back("icon group " + groupId + " lists " + std::to_string(group->count) +
                      " images, not " + std::to_string(std::size(kIcons)));
    }
    // The shorter of the two lists sets the limit, so a wrong count still lets the common entries
    // be compared: five entries are all checked, and of eight the first six. The count itself has
    // been reported above.
    for (size_t i = 0; i < std::min(group->count, std::size(kIcons)); ++i) {
        CheckGroupEntry(group->Entry(i), kIcons[i], i, model.icons, out);
    }
}

void CheckIconImage(const IconItem& icon, const ExpectedIcon& wanted, Violations& out) {
    if (icon.resource->data == nullptr) {
        return; // already named as a reading problem
    }
    const std::string where = DescribeResource(*icon.resource);
    const IconImageInfo& info = icon.info;
    // Another format or header size lays out its fields differently, so the values tested below
    // would not mean the same.
    if (info.format != IconFormat::Dib || info.headerSize != kBitmapInfoHeaderSize) {
        out.push_back(where + ": not a DIB with a " + std::to_string(kBitmapInfoHeaderSize) +
                      "-byte bitmap header");
        return;
    }
    // Made signed to match the header's fields, in which a negative height is possible and must
    // count as a difference.
    const auto pixels = static_cast<int32_t>(wanted.pixels);
    // In an icon the height field covers the colour bitmap and the mask below it, so it is twice
    // the visible height: 96 for an image of 48 pixels.
    if (info.width != pixels || info.heightField != 2 * pixels ||
        info.bitCount != wanted.bitCount) {
        out.push_back(where + ": width " + std::to_string(info.width) + ", height field " +
                      std::to_string(info.heightField) + ", " + std::to_string(info.bitCount) +
                      " bits; expected " + std::to_string(pixels) + ", " +
                      std::to_string(2 * pixels) + ", " + std::to_string(wanted.bitCount));
        return;
    }
    // Only the 8-bit images are held to a palette size; at 32 bits each pixel carries its own
    // colour.
    if (wanted.bitCount == 8 && info.paletteEntries != kPaletteEntries) {
        out.push_back(where + ": a palette of " + std::to_string(info.paletteEntries) +
                      " colours, not " + std::to_string(kPaletteEntries));
        return;
    }
    // For 48 x 48 at 8 bits the parts are a header of 40 bytes, a palette of 1024, colours of 2304
    // and a mask of 48 rows of 8 bytes, since rows are padded to four bytes: 3752 in all. A
    // resource of another size has missing or surplus bytes.
    if (info.dibSize != icon.resource->size) {
        out.push_back(where + ": " + std::to_string(icon.resource->size) +
                      " bytes, but its header, " + "palette, colour bitmap and mask take " +
                      std::to_string(info.dibSize));
    }
}

void CheckIconImages(const InspectModel& model, Violations& out) {
    const std::vector<IconItem>& icons = model.icons;
    std::set<uint16_t> wanted;
    for (const ExpectedIcon& expected : kIcons) {
        wanted.insert(expected.id);
    }
    CheckOnly(icons, wanted,
              "the icon's images are RT_ICON " + std::to_string(kIcons[0].id) + " to " +
                  std::to_string(std::end(kIcons)[-1].id),
              out);
    if (icons.empty()) {
        return;
    }
    for (const ExpectedIcon& expected : kIcons) {
        const IconItem* icon = Find(icons, expected.id);
        // Each missing image is named by itself, and the remaining ones are still checked.
        if (icon == nullptr) {
            out.push_back("RT_ICON " + std::to_string(expected.id) + " is missing");
        } else {
            CheckIconImage(*icon, expected, out);
        }
    }
}

void CheckPayloadIds(const std::vector<PayloadItem>& payload, Violations& out) {
    const std::string first = std::to_string(kFirstPayloadId);
    std::vector<uint16_t> ids;
    for (const PayloadItem& item : payload) {
        // Named resources have no place in the number sequence, so they are reported and left out
        // of the sort.
        if (item.resource->name.isString) {
            out.push_back(DescribeResource(*item.resource) + ": named, not numbered from " + first);
        } else {
            ids.push_back(item.resource->name.id);
        }
    }
    // Sorting makes the result independent of the directory's order and puts equal IDs side by
    // side.
    std::sort(ids.begin(), ids.end());
    // The lowest ID not yet seen. For 999, 1000, 1000 and 1003, the first is below the range, the
    // second raises this to 1001, the third is a repeat, and the fourth reports 1001 to 1002 as
    // missing and raises it to 1004. It has 32 bits so that it does not wrap after ID 65535.
    uint32_t next = kFirstPayloadId;
    for (size_t i = 0; i < ids.size(); ++i) {
        const uint32_t id = ids[i];
        // Tested before the range, so a repeated ID below the range is reported as too low once
        // and as repeated after that.
        if (i > 0 && id == ids[i - 1]) {
            out.push_back("RT_RCDATA " + std::to_string(id) + " appears more than once");
        } else if (id < kFirstPayloadId) {
            out.push_back("RT_RCDATA " + std::to_string(id) + ": below " + first);
        } else {
            if (id > next) {
                // A gap of one is given as a single number, a longer one by its first and last.
                const std::string gap =
                    id - 1 == next ? std::to_string(next)
                                   : std::to_string(next) + " to " + std::to_string(id - 1);
                out.push_back("RT_RCDATA IDs are not " + first + " upward without gaps: " + gap +
                              " missing before " + std::to_string(id));
            }
            next = id + 1;
        }
    }
}

std::string Quoted(std::string_view name) {
    return "\"" + ShownText(name) + "\"";
}

// True for a record; a violation for anything else that could be read.
bool IsWholeRecord(const PayloadItem& item, Violations& out) {
    const Resource& resource = *item.resource;
    const std::string where = DescribeResource(resource);
    switch (item.kind) {
    case PayloadKind::Unreadable:
        return false; // already named as a reading problem
    case PayloadKind::NotARecord: {
        // The length comes from the array itself, so the magic needs no terminating zero.
        const std::string_view magic(reinterpret_cast<const char*>(kRecordMagic),
                                     sizeof kRecordMagic);
        out.push_back(where + ": not a payload record (it does not start with " + Quoted(magic) +
                      ")");
        return false;
    }
    case PayloadKind::Damaged:
        out.push_back(where + ": a damaged payload record (its lengths do not fit its " +
                      std::to_string(resource.size) + " bytes)");
        return false;
    case PayloadKind::Record:
        break;
    }
    const PayloadRecord& record = item.record;
    // Added in 64 bits, because a data size near the 32-bit limit would wrap. In a record of this
    // kind the lengths fit the resource, so `used` cannot be larger than its size and the
    // difference below is the number of surplus bytes.
    const uint64_t used = kRecordHeaderSize + record.nameLength + uint64_t{record.dataSize};
    if (used != resource.size) {
        out.push_back(where + ": " + std::to_string(resource.size - used) +
                      " bytes follow the record's data");
    }
    // Surplus bytes are a violation, but name and header are sound enough for the checks that
    // follow.
    return true;
}

// Each text completes a sentence that begins with the resource and its quoted name, so it starts
// with a verb.
const char* NameFaultText(NameFault fault) {
    switch (fault) {
    case NameFault::Length:
        return "is empty";
    case NameFault::DotName:
        return "is \".\" or \"..\"";
    case NameFault::ForbiddenByte:
        return "holds '\\', '/', ':', '<', '>', '\"', '|', '?', '*' or a control character";
    case NameFault::TrailingDotOrSpace:
        return "ends in a dot or a space, which Windows drops";
    case NameFault::DeviceName:
        return "is a name Windows reserves for a device";
    case NameFault::AboveAscii:
        return "holds bytes above 0x7F, which Windows reads in the code page of the system the "
               "stub runs on (the packer stores such names only with --name-code-page)";
    case NameFault::None:
        break;
    }
    return "";
}

// The packer's name rule (payload/working_directory.h). Returns the name as text to compare
// regardless of case: with a code page its UTF-8, whose letters are the text's own (a trail
// byte of a double-byte character is no letter).
std::string CheckRecordName(std::string_view name, unsigned nameCodePage, const std::string& where,
                            Violations& out) {
    // Code page 0 stands for none given, and the name is then held to ASCII. With a code page,
    // higher bytes are judged by the rule for names meant for that one page.
    const NameFault fault = FindBuildNameFault(
        name.data(), name.size(), nameCodePage != 0 ? NameBytes::ForOneCodePage : NameBytes::Ascii);
    if (fault != NameFault::None) {
        out.push_back(where + " " + NameFaultText(fault));
    }
    std::string text;
    if (nameCodePage == 0) {
        return std::string(name);
    }
    // A name that cannot be converted is returned as its raw bytes, so the comparison with the
    // other names still takes place.
    if (!CodePageToUtf8(nameCodePage, name, text)) {
        out.push_back(where + " is no text of code page " + std::to_string(nameCodePage));
        return std::string(name);
    }
    return text;
}

// `resource` holds a record, so its header is there to read.
void CheckReservedFields(const Resource& resource, Violations& out) {
    const uint32_t reserved1 = ReadLe32(resource.data + kReserved1Offset);
    const uint32_t reserved2 = ReadLe16(resource.data + kReserved2Offset);
    if (reserved1 != kReserved1Value || reserved2 != kReserved2Value) {
        out.push_back(DescribeResource(resource) + ": reserved fields " +
                      std::to_string(reserved1) + " and " + std::to_string(reserved2) + ", not " +
                      std::to_string(kReserved1Value) + " and " + std::to_string(kReserved2Value));
    }
}

// The records that could be read by name (the first of each), after checking each record
// on its own and against the others.
std::map<std::string, const Resource*> CheckPayloadRecords(const std::vector<PayloadItem>& payload,
                                                           unsigned nameCodePage, Violations& out) {
    // Two maps for two questions: this one finds names that differ only in case, while `names`
    // keeps the exact bytes by which the programs are looked up.
    std::map<std::string, const Resource*> byLowerName;
    std::map<std::string, const Resource*> names;
    for (const PayloadItem& item : payload) {
        // Anything but a record has no name to check. It has been reported by now and does not
        // reach the returned map.
        if (!IsWholeRecord(item, out)) {
            continue;
        }
        const Resource* resource = item.resource;
        CheckReservedFields(*resource, out);
        // The name is bounded by its stored length, not by a terminating zero.
        const std::string_view name(item.record.name, item.record.nameLength);
        const std::string where = DescribeResource(*resource) + ": name " + Quoted(name);
        const std::string text = CheckRecordName(name, nameCodePage, where, out);
        // emplace keeps the entry that came first, so with three equal names the second and third
        // are both reported against the first.
        const auto [earlier, added] = byLowerName.emplace(LowerAscii(text), resource);
        if (!added) {
            out.push_back(where + " equals that of " + DescribeResource(*earlier->second) +
                          " regardless of case");
        }
        // Happens even after a collision: Setup.exe and setup.exe are reported as equal, yet each
        // can be found here by its exact spelling.
        names.emplace(name, resource);
    }
    return names;
}

struct Program {
    // Words for the messages, placed after "the".
    const char* role;
    std::string name;
    // Compared only in the product scope; other payloads may give the program any ID.
    uint16_t productId;
};

// The stub starts these two by their exact names.
std::vector<Program> Programs() {
    return {{"setup program", Utf16ToUtf8(kSetupProgramName), kProductSetupId},
            {"updater program", Utf16ToUtf8(kUpdaterProgramName), kProductUpdaterId}};
}

void CheckPrograms(const std::map<std::string, const Resource*>& names, Violations& out) {
    for (const Program& program : Programs()) {
        // The lookup compares bytes, so a program whose name differs only in case counts as
        // absent.
        if (names.count(program.name) == 0) {
            out.push_back(std::string("the ") + program.role + " " + Quoted(program.name) +
                          " is not in the payload");
        }
    }
}

// A missing program is named by CheckPrograms already.
void CheckProductPayload(const std::vector<PayloadItem>& payload,
                         const std::map<std::string, const Resource*>& names, Violations& out) {
    // Counts every payload resource, including those that are not whole records, so a damaged one
    // is not reported again as a missing one.
    if (payload.size() != kProductRecordCount) {
        out.push_back("the payload holds " + std::to_string(payload.size()) +
                      " resources, not the product's " + std::to_string(kProductRecordCount));
    }
    for (const Program& program : Programs()) {
        const auto found = names.find(program.name);
        // The map holds the first record of that name, so a later duplicate with the right ID does
        // not satisfy this test.
        if (found != names.end() && !found->second->name.Is(program.productId)) {
            out.push_back(std::string("the ") + program.role + " " + Quoted(program.name) + " is " +
                          DescribeResource(*found->second) + ", not RT_RCDATA " +
                          std::to_string(program.productId));
        }
    }
}

void CheckPayload(const InspectModel& model, CheckScope scope, unsigned nameCodePage,
                  Violations& out) {
    const std::vector<PayloadItem>& payload = model.payload;
    CheckPayloadIds(payload, out);
    // The map built here feeds both program checks, so the records must be gone through before
    // them.
    const auto names = CheckPayloadRecords(payload, nameCodePage, out);
    CheckPrograms(names, out);
    // The two programs are required in either scope; only their IDs and the number of records
    // belong to the product.
    if (scope == CheckScope::ProductStub) {
        CheckProductPayload(payload, names, out);
    }
}

} // namespace

std::vector<std::string> CheckStub(const InspectModel& model, CheckScope scope,
                                   unsigned nameCodePage) {
    // Copied, so the model stays as it was. Starting with these lets the later checks skip
    // resources without data and still leave none unnamed.
    Violations out = model.image->problems;
    CheckTypes(model, out);
    CheckLanguages(*model.image, out);
    CheckStringTable(model, out);
    CheckManifest(model, out);
    CheckIconGroup(model, out);
    CheckIconImages(model, out);
    CheckPayload(model, scope, nameCodePage, out);
    return out;
}
