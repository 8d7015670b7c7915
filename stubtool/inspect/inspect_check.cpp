/*
 * Compares a decoded stub with the fixed shape a stub must have and collects each departure as a
 * Violation, which is put into words separately. CheckStub runs the checks in a set order over the
 * model, and over the file's bytes when it is given them; they all append to one list, and a
 * finding in one check does not keep the next from running. A Violation carries its kind, pointers
 * into the model and up to four numbers whose meaning depends on the kind, so a check and the
 * sentence function that reads its numbers must change together. The model has to outlive the
 * list.
 */
#include "stubtool/inspect/inspect_check.h"

#include "stubtool/platform/code_page.h"
#include "stubtool/platform/name_case.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "pe/pe_bytes.h"
#include "pe/pe_checksum.h"
#include "pe/pe_loader_rules.h"
#include "res/resource_ids.h"
#include "stub/driver/installation.h"
#include "stub/payload/payload_record.h"
#include "stub/payload/working_directory.h"
#include "stubtool/inspect/inspect_manifest.h"
#include "stubtool/inspect/inspect_resources.h"
#include "stubtool/inspect/inspect_text.h"

namespace stubtool {

using pe::ReadLe16;
using pe::ReadLe32;

namespace {

using Violations = std::vector<Violation>;
using Kind = ViolationKind;

// Read both ways by CheckTypes: a type outside this list is unexpected, and a type in it that the
// stub lacks is missing.
constexpr uint16_t kStubTypes[] = {kRtString, kRtManifest, kRtGroupIcon, kRtIcon, kRtRcdata};
constexpr uint16_t kManifestId = 1;
constexpr uint16_t kFirstPayloadId = 1000;

// The failure report's caption ("Ostrel" and the word for updater) and its message, whose
// parentheses are full-width and whose full stops are ideographic.
struct ExpectedString {
    uint16_t id;
    std::u16string_view text;
};
// A string ID that is not listed here is expected to be empty. CheckStringTable accepts just the
// block that holds IDS_REPORT_CAPTION, so a new string whose ID falls in another block needs a
// change there too.
constexpr ExpectedString kReportStrings[] = {
    {IDS_REPORT_CAPTION, u"Ostrel \u66F4\u65B0\u5668"},
    {IDS_REPORT_MESSAGE,
     u"\u5B89\u88C5\u65E0\u6CD5\u7EE7\u7EED\u8FDB\u884C\uFF08\u9519\u8BEF\u7801 = "
     u"0x%1!x!\uFF09\u3002\u60A8\u53EF\u4EE5\u8FD4\u56DE\u7F51\u7AD9\u5E76\u91CD\u65B0"
     u"\u5C1D\u8BD5\u3002"}};

struct ExpectedIcon {
    uint16_t id;
    // Both width and height: the images are square.
    uint32_t pixels;
    uint16_t bitCount;
};
// The order counts twice. Entry i of the icon group is compared with kIcons[i], and OnlyAllowed
// prints the first and last ID as a range, so the IDs must stay ascending and without gaps.
constexpr ExpectedIcon kIcons[] = {{1, 48, 8},  {2, 32, 8},  {3, 16, 8},
                                   {4, 48, 32}, {5, 32, 32}, {6, 16, 32}};
// An 8-bit pixel can pick one of 2^8 = 256 colours, and a full palette is demanded.
constexpr uint32_t kPaletteEntries = 256;

// The product's own stub: the sample product's 44 files in the order of res/payload.list.
constexpr size_t kProductRecordCount = 44;
// Counting from 1000 in list order, 1001 is the second file and 1038 the 39th; the last of the 44
// is 1043. Moving either program within the list changes its number here.
constexpr uint16_t kProductUpdaterId = 1001;
constexpr uint16_t kProductSetupId = 1038;

// The first item of the model's list whose resource has this ID, as the loader takes it.
template <typename Item> const Item* Find(const std::vector<Item>& items, uint16_t id) {
    for (const Item& item : items) {
        if (item.resource->name.Is(id)) {
            return &item;
        }
    }
    return nullptr;
}

// Slots of `values` that a caller leaves out are zero. Details that are not numbers, such as text,
// name or key, are set by the caller on the returned object.
Violation Of(Kind kind, const Resource* resource = nullptr, std::array<uint64_t, 4> values = {}) {
    Violation violation;
    violation.kind = kind;
    violation.resource = resource;
    violation.values = values;
    return violation;
}

// The file is summed this much at a time: large enough that the reads cost little, small
// enough that a stub of any size leaves memory flat.
constexpr size_t kSumChunk = 1u << 20;

// Adds the file's bytes from `from` up to `to`, a buffer at a time.
bool SumRange(const pe::ByteSource& bytes, uint64_t from, uint64_t to, std::vector<uint8_t>& buffer,
              pe::ChecksumAccumulator& sum) {
    // An empty range reads nothing and succeeds, as when the CheckSum field ends the file. The
    // buffer must not be empty for any other range, or `at` would stand still; SumFile makes it
    // empty for an empty file alone.
    for (uint64_t at = from; at < to;) {
        // The last piece may be shorter: a range of 2.5 MiB with a 1 MiB buffer is read as 1, 1
        // and 0.5 MiB.
        const auto size = static_cast<size_t>(std::min<uint64_t>(buffer.size(), to - at));
        if (!bytes.Read(at, buffer.data(), size)) {
            return false;
        }
        sum.Add(buffer.data(), size);
        at += size;
    }
    return true;
}

// The checksum of the whole file, its CheckSum field counted as zeros; false when the file
// cannot be read to its end.
bool SumFile(const ImageFile& file, uint32_t& checksum) {
    static const uint8_t kZeros[4] = {};
    const uint64_t size = file.bytes.Size();
    // Both ends of the field are held to the file's size, so a file that stops inside the field
    // still sums without a read past its end. With 218 bytes and the field at 216, `field` is 216,
    // `behind` is 218 and two zeros are added.
    const uint64_t field = std::min(file.headers.checkSum.offset, size);
    const uint64_t behind = std::min<uint64_t>(field + sizeof kZeros, size);
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(kSumChunk, size)));
    pe::ChecksumAccumulator sum;
    if (!SumRange(file.bytes, 0, field, buffer, sum)) {
        return false;
    }
    // The zeros are added, not skipped: the PE checksum also takes in the file's length, and these
    // bytes belong to it.
    sum.Add(kZeros, static_cast<size_t>(behind - field));
    if (!SumRange(file.bytes, behind, size, buffer, sum)) {
        return false;
    }
    checksum = sum.Finish();
    return true;
}

// A CheckSum of zero claims nothing (an unsigned stub may carry none); any other must be
// the file's as it stands, or a signature's verifier calls the file damaged.
void CheckChecksum(const ImageFile& file, Violations& out) {
    const uint32_t stored = file.headers.checkSum.value;
    if (stored == 0) {
        return;
    }
    uint32_t actual = 0;
    // Without a complete sum there is nothing to compare, so a failed read gives one violation of
    // its own and no verdict on the checksum.
    if (!SumFile(file, actual)) {
        Violation violation = Of(Kind::FileUnreadable);
        violation.text = file.bytes.ReadError();
        out.push_back(std::move(violation));
        return;
    }
    if (actual != stored) {
        // Stored value first, computed value second, which is the order ViolationSentence prints
        // them in.
        out.push_back(Of(Kind::ChecksumWrong, nullptr, {stored, actual}));
    }
}

// The rules stubtool holds each file it writes to, so that the loader maps the stub as its
// headers describe it.
void CheckImageFile(const ImageFile& file, Violations& out) {
    const pe::LoaderProblem problem = pe::CheckLoaderRules(file.headers, file.bytes.Size());
    // One loader problem at most is reported per file. It does not stop the checksum test below,
    // so a file can draw both.
    if (problem.rule != pe::LoaderRule::None) {
        Violation violation = Of(Kind::LoaderRule);
        violation.text = pe::DescribeLoaderProblem(problem);
        out.push_back(std::move(violation));
    }
    CheckChecksum(file, out);
}

// Every item of `items` whose resource is not one of `wanted` is unexpected.
template <typename Item>
void CheckOnly(const std::vector<Item>& items, const std::set<uint16_t>& wanted, Violations& out) {
    for (const Item& item : items) {
        const ResourceKey& name = item.resource->name;
        // A resource with a string name is unexpected whatever its `id` holds, so that is tested
        // before the number is looked up.
        if (name.isString || wanted.count(name.id) == 0) {
            out.push_back(Of(Kind::UnexpectedResource, item.resource));
        }
    }
}

// Why a resource of a stub's own type is unexpected: the one it may be.
std::string OnlyAllowed(const ResourceKey& type) {
    // The cases match the four checks that call CheckOnly, with RT_ICON as the default. Another
    // type checked that way needs a case of its own, or its sentence would speak of icons.
    switch (type.id) {
    case kRtString:
        return "the report's strings are block " +
               std::to_string(StringBlockOf(IDS_REPORT_CAPTION)) + " alone";
    case kRtManifest:
        return "the manifest is RT_MANIFEST " + std::to_string(kManifestId) + " alone";
    case kRtGroupIcon:
        return "the file's icon is group " + std::to_string(IDI_STUB_ICON) + " alone";
    default:
        // Index -1 from the end is the last entry, so this reads "RT_ICON 1 to 6" and follows
        // kIcons when it changes.
        return "the icon's images are RT_ICON " + std::to_string(kIcons[0].id) + " to " +
               std::to_string(std::end(kIcons)[-1].id);
    }
}

// "RT_ICON (3)", "77" or "\"NAME\"": a type as the list of types names it.
std::string TypeWithNumber(const ResourceKey& type) {
    // A string-named type has no number to look up. A number without a known name also falls back
    // to DescribeKey.
    const char* name = type.isString ? nullptr : KnownTypeName(type.id);
    if (name == nullptr) {
        return DescribeKey(type);
    }
    return std::string(name) + " (" + std::to_string(type.id) + ")";
}

// Works in two passes: the first reports types beyond kStubTypes and notes the numbers it meets,
// the second reports the wanted types that were not met. The later checks rely on this: when a
// type has no resources at all they return quietly, since its absence is reported here.
void CheckTypes(const InspectModel& model, Violations& out) {
    std::set<uint16_t> seen;
    for (const TypeSummary& summary : model.types) {
        const ResourceKey& type = *summary.type;
        if (!type.isString) {
            // Numbers outside kStubTypes are noted too, which does no harm: the second pass asks
            // for the wanted ones alone.
            seen.insert(type.id);
        }
        const bool stubType =
            !type.isString && std::find(std::begin(kStubTypes), std::end(kStubTypes), type.id) !=
                                  std::end(kStubTypes);
        if (!stubType) {
            Violation violation = Of(Kind::UnexpectedType);
            violation.key = type;
            out.push_back(std::move(violation));
        }
    }
    for (uint16_t type : kStubTypes) {
        ResourceKey key;
        key.id = type;
        if (seen.count(type) == 0) {
            Violation violation = Of(Kind::MissingType);
            violation.key = key;
            out.push_back(std::move(violation));
        }
    }
}

// Goes over all resources, those of unexpected types included, so one resource can draw a
// violation here and another from the check of its type.
void CheckLanguages(const PeImage& image, Violations& out) {
    for (const Resource& resource : image.resources) {
        if (!resource.language.Is(0)) {
            out.push_back(Of(Kind::LanguageNotNeutral, &resource));
        }
    }
}

// The text string `id` must hold: empty for every string but the report's.
std::u16string_view WantedString(uint16_t id) {
    const auto expected =
        std::find_if(std::begin(kReportStrings), std::end(kReportStrings),
                     [&](const ExpectedString& wanted) { return wanted.id == id; });
    // The view stays valid after the call because it points into a string literal. For an unlisted
    // ID it is empty, which equals an empty string slot in CheckStringBlock.
    return expected != std::end(kReportStrings) ? expected->text : std::u16string_view();
}

// "\"Ostrel 更新器\" (length 10)", or "empty".
std::string ShownString(std::u16string_view text) {
    if (text.empty()) {
        return "empty";
    }
    // The length counts the UTF-16 units of the whole text, whatever ShownText makes of it: 7 for
    // "Ostrel " and 3 for the word behind it give 10.
    return "\"" + ShownText(text, kMaxTextShown) + "\" (length " + std::to_string(text.size()) +
           ")";
}

void CheckStringBlock(const StringBlockItem& block, Violations& out) {
    const Resource& resource = *block.resource;
    if (resource.data == nullptr) {
        return; // already named as a reading problem
    }
    // A block that did not decode has no slots worth comparing, so it gets one violation in place
    // of one for each string.
    if (!block.decoded) {
        out.push_back(Of(Kind::StringsPastBlock, &resource));
        return;
    }
    // Windows numbers string blocks from 1 with 16 strings in each: block 7 starts at (7 - 1) * 16
    // = 96 and ends at 111.
    const uint16_t firstId = static_cast<uint16_t>((resource.name.id - 1) * kStringsPerBlock);
    for (uint16_t i = 0; i < kStringsPerBlock; ++i) {
        const uint16_t id = static_cast<uint16_t>(firstId + i);
        std::u16string text = block.Text(i);
        // All slots of the block are compared, not just the report's two, so a stray string beside
        // them is reported as one that should be empty.
        if (text != WantedString(id)) {
            // Just the ID and the text found are stored; ViolationSentence looks the wanted text
            // up again by the ID.
            Violation violation = Of(Kind::WrongString, &resource, {id});
            violation.text16 = std::move(text);
            out.push_back(std::move(violation));
        }
    }
}

void CheckStringTable(const InspectModel& model, Violations& out) {
    const std::vector<StringBlockItem>& blocks = model.stringBlocks;
    const uint16_t blockId = StringBlockOf(IDS_REPORT_CAPTION);
    CheckOnly(blocks, {blockId}, out);
    // With no string block at all the missing type has been reported by CheckTypes, and a second
    // violation for the block would say the same.
    if (blocks.empty()) {
        return;
    }
    const StringBlockItem* block = Find(blocks, blockId);
    // Other blocks exist but not the wanted one. A stub whose single block has the wrong number
    // thus gets two violations, the unexpected block from CheckOnly and the missing one here.
    if (block == nullptr) {
        out.push_back(Of(Kind::StringBlockMissing));
        return;
    }
    CheckStringBlock(*block, out);
}

void CheckManifest(const InspectModel& model, Violations& out) {
    CheckOnly(model.manifests, {kManifestId}, out);
    if (model.manifests.empty()) {
        return;
    }
    const ManifestItem* manifest = Find(model.manifests, kManifestId);
    if (manifest == nullptr) {
        out.push_back(Of(Kind::ManifestMissing));
        return;
    }
    const Resource& resource = *manifest->resource;
    if (resource.data == nullptr) {
        return; // already named as a reading problem
    }
    // Each broken rule comes back as a sentence and becomes a violation of its own. The returned
    // list lives until the loop ends, so its strings can be moved out.
    for (std::string& rule : CheckManifestText(resource.data, resource.size)) {
        Violation violation = Of(Kind::ManifestRule, &resource);
        violation.text = std::move(rule);
        out.push_back(std::move(violation));
    }
}

// Gives, for example, "48 x 48 at 8 bits".
std::string Shape(uint32_t width, uint32_t height, uint32_t bits) {
    return std::to_string(width) + " x " + std::to_string(height) + " at " + std::to_string(bits) +
           " bits";
}

// `position` counts from 0 and goes first in `values` for all three entry kinds, because
// IconEntrySentence uses it to find the wanted icon again.
void CheckGroupEntry(const IconGroupEntry& entry, const ExpectedIcon& wanted, size_t position,
                     const std::vector<IconItem>& icons, Violations& out) {
    // An entry that names another image ends the check: its shape and size describe that other
    // image, so comparing them with the wanted one would only repeat the fault.
    if (entry.iconId != wanted.id) {
        out.push_back(Of(Kind::IconEntryId, nullptr, {position, entry.iconId}));
        return;
    }
    // A wrong shape does not end the check; the size is still compared below.
    if (entry.width != wanted.pixels || entry.height != wanted.pixels ||
        entry.bitCount != wanted.bitCount) {
        out.push_back(Of(Kind::IconEntryShape, nullptr,
                         {position, entry.width, entry.height, entry.bitCount}));
    }
    // An absent image is not reported here, since CheckIconImages and CheckTypes do that. The size
    // violation carries the image's resource because its sentence prints the real size.
    const IconItem* icon = Find(icons, wanted.id);
    if (icon != nullptr && entry.bytesInRes != icon->resource->size) {
        out.push_back(Of(Kind::IconEntrySize, icon->resource, {position, entry.bytesInRes}));
    }
}

void CheckIconGroup(const InspectModel& model, Violations& out) {
    CheckOnly(model.iconGroups, {IDI_STUB_ICON}, out);
    if (model.iconGroups.empty()) {
        return;
    }
    const IconGroupItem* group = Find(model.iconGroups, IDI_STUB_ICON);
    if (group == nullptr) {
        out.push_back(Of(Kind::IconGroupMissing));
        return;
    }
    if (group->resource->data == nullptr) {
        return; // already named as a reading problem
    }
    if (!group->decoded) {
        out.push_back(Of(Kind::NotAnIconGroup));
        return;
    }
    // A wrong count is reported once, and the entries are still compared as far as they go.
    if (group->count != std::size(kIcons)) {
        out.push_back(Of(Kind::IconCount, nullptr, {group->count}));
    }
    // Stops at the shorter of the two lists: a group of 4 is compared with the first four icons,
    // and of a group of 8 the last two show up in the count alone. The bound also keeps `position`
    // a valid index into kIcons, which IconEntrySentence relies on.
    for (size_t i = 0; i < std::min(group->count, std::size(kIcons)); ++i) {
        CheckGroupEntry(group->Entry(i), kIcons[i], i, model.icons, out);
    }
}

// Goes from the header inward and stops at the first fault, because palette and size mean little
// once the format or the shape is wrong. One image therefore draws at most one violation here.
void CheckIconImage(const IconItem& icon, const ExpectedIcon& wanted, Violations& out) {
    if (icon.resource->data == nullptr) {
        return; // already named as a reading problem
    }
    const Resource* resource = icon.resource;
    const IconImageInfo& info = icon.info;
    if (info.format != IconFormat::Dib || info.headerSize != kBitmapInfoHeaderSize) {
        out.push_back(Of(Kind::IconNotDib, resource));
        return;
    }
    const auto pixels = static_cast<int32_t>(wanted.pixels);
    // In an icon the DIB's height field covers the colour bitmap and the mask below it, so it is
    // twice the real height: 96 for an icon of 48 pixels.
    if (info.width != pixels || info.heightField != 2 * pixels ||
        info.bitCount != wanted.bitCount) {
        // Signed fields travel as their 64-bit two's complement.
        out.push_back(Of(Kind::IconImageShape, resource,
                         {static_cast<uint64_t>(int64_t{info.width}),
                          static_cast<uint64_t>(int64_t{info.heightField}), info.bitCount}));
        return;
    }
    // Images of 32 bits hold their colours in the pixels, so a palette is asked of the 8-bit ones
    // alone.
    if (wanted.bitCount == 8 && info.paletteEntries != kPaletteEntries) {
        out.push_back(Of(Kind::IconPalette, resource, {info.paletteEntries}));
        return;
    }
    // The size the header implies has to fill the resource exactly. For 16 x 16 at 8 bits that is
    // 40 bytes of header, 1024 of palette, 256 of pixels and 64 of mask, 1384 in all.
    if (info.dibSize != resource->size) {
        out.push_back(Of(Kind::IconImageSize, resource, {info.dibSize}));
    }
}

void CheckIconImages(const InspectModel& model, Violations& out) {
    const std::vector<IconItem>& icons = model.icons;
    std::set<uint16_t> wanted;
    for (const ExpectedIcon& expected : kIcons) {
        wanted.insert(expected.id);
    }
    CheckOnly(icons, wanted, out);
    // CheckTypes has reported the missing type already; without this return, six missing icons
    // would follow it.
    if (icons.empty()) {
        return;
    }
    for (const ExpectedIcon& expected : kIcons) {
        const IconItem* icon = Find(icons, expected.id);
        if (icon == nullptr) {
            out.push_back(Of(Kind::IconMissing, nullptr, {expected.id}));
        } else {
            CheckIconImage(*icon, expected, out);
        }
    }
}

void CheckPayloadIds(const std::vector<PayloadItem>& payload, Violations& out) {
    // The IDs are copied out and sorted, so their order in the file does not matter and the model
    // stays as it is.
    std::vector<uint16_t> ids;
    for (const PayloadItem& item : payload) {
        if (item.resource->name.isString) {
            out.push_back(Of(Kind::PayloadNamed, item.resource));
        } else {
            ids.push_back(item.resource->name.id);
        }
    }
    std::sort(ids.begin(), ids.end());
    // The lowest ID not yet accounted for. It has 32 bits so that the step past ID 65535 gives
    // 65536 and does not wrap to 0.
    uint32_t next = kFirstPayloadId;
    for (size_t i = 0; i < ids.size(); ++i) {
        const uint32_t id = ids[i];
        // For 998, 1000, 1001, 1001, 1004: 998 is below the range, 1000 and 1001 raise `next` to
        // 1002, the second 1001 is a repeat, and 1004 reports the gap from 1002. Repeats are
        // tested first, so a second 998 counts as a repeat and not as below once more.
        if (i > 0 && id == ids[i - 1]) {
            out.push_back(Of(Kind::PayloadIdRepeated, nullptr, {id}));
        } else if (id < kFirstPayloadId) {
            out.push_back(Of(Kind::PayloadIdBelow, nullptr, {id}));
        } else {
            if (id > next) {
                // A gap is seen when a higher ID follows it. Files missing after the last ID leave
                // no trace here; for the product's own stub the count in CheckProductPayload
                // notices them.
                out.push_back(Of(Kind::PayloadIdGap, nullptr, {next, id}));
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
    switch (item.kind) {
    case PayloadKind::Unreadable:
        return false; // already named as a reading problem
    case PayloadKind::NotARecord:
        out.push_back(Of(Kind::NotARecord, &resource));
        return false;
    case PayloadKind::Damaged:
        out.push_back(Of(Kind::DamagedRecord, &resource));
        return false;
    case PayloadKind::Record:
        break;
    }
    const PayloadRecord& record = item.record;
    // One operand is widened to 64 bits so that a data size close to 2^32 cannot wrap the sum.
    const uint64_t used = kRecordHeaderSize + record.nameLength + uint64_t{record.dataSize};
    // Trailing bytes are reported, but the record still counts as whole, so its name and reserved
    // fields are checked as well.
    if (used != resource.size) {
        out.push_back(Of(Kind::BytesAfterRecord, &resource, {resource.size - used}));
    }
    return true;
}

// Each text continues a sentence that begins with the quoted name, as in: name "a." ends in a dot.
// A new text has to start with a verb too.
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

// The packer's name rule (stub/payload/working_directory.h). Returns the name as text to compare
// regardless of case: with a code page its UTF-8, whose letters are the text's own (a trail
// byte of a double-byte character is no letter).
std::string CheckRecordName(const PayloadItem& item, unsigned nameCodePage, Violations& out) {
    // The length comes from the record's header, and the view needs no NUL behind the name.
    const std::string_view name(item.record.name, item.record.nameLength);
    // Prepared once for both faults this function can report. The code page travels in values[0],
    // where the NameNotInCodePage sentence reads it.
    Violation violation = Of(Kind::NameRule, item.resource, {nameCodePage});
    violation.name = name;
    violation.fault = FindBuildNameFault(
        name.data(), name.size(), nameCodePage != 0 ? NameBytes::ForOneCodePage : NameBytes::Ascii);
    if (violation.fault != NameFault::None) {
        // Pushed as a copy, because the same object may be changed and pushed again below: one
        // name can break the name rule and also fail to convert.
        out.push_back(violation);
    }
    std::string text;
    // Code page 0 stands for none given. Names are then expected to be ASCII, which is UTF-8
    // already, so the bytes are returned as they are.
    if (nameCodePage == 0) {
        return std::string(name);
    }
    if (!CodePageToUtf8(nameCodePage, name, text)) {
        violation.kind = Kind::NameNotInCodePage;
        out.push_back(violation);
        // The raw bytes stand in for the text, so the record still takes part in the search for
        // clashing names.
        return std::string(name);
    }
    return text;
}

// `resource` holds a record, so its header is there to read.
void CheckReservedFields(const Resource& resource, Violations& out) {
    const uint32_t reserved1 = ReadLe32(resource.data + kReserved1Offset);
    const uint32_t reserved2 = ReadLe16(resource.data + kReserved2Offset);
    if (reserved1 != kReserved1Value || reserved2 != kReserved2Value) {
        out.push_back(Of(Kind::ReservedFields, &resource, {reserved1, reserved2}));
    }
}

// The records that could be read by name (the first of each), after checking each record
// on its own and against the others.
std::map<std::string, const Resource*> CheckPayloadRecords(const std::vector<PayloadItem>& payload,
                                                           unsigned nameCodePage, Violations& out) {
    // Two maps for two questions: this one ignores case, to find files that would meet in one
    // directory, while `names` keeps the exact bytes for the search for the two programs.
    std::map<std::u16string, const Resource*> byNtfsName;
    std::map<std::string, const Resource*> names;
    for (const PayloadItem& item : payload) {
        if (!IsWholeRecord(item, out)) {
            // A record that is not whole enters neither map, so a program whose record is damaged
            // is reported as damaged and also as missing.
            continue;
        }
        const Resource* resource = item.resource;
        CheckReservedFields(*resource, out);
        const std::string_view name(item.record.name, item.record.nameLength);
        const std::string text = CheckRecordName(item, nameCodePage, out);
        // emplace keeps the entry that is already there, so later copies are all reported against
        // the first. "Setup.exe" followed by "setup.exe" gives one clash, on the second.
        const auto [earlier, added] = byNtfsName.emplace(NtfsNameKey(text), resource);
        if (!added) {
            Violation violation = Of(Kind::NameClash, resource);
            violation.name = name;
            violation.other = earlier->second;
            out.push_back(std::move(violation));
        }
        // Keyed by the bytes of the record and not by the converted text; a repeated name keeps
        // its first resource.
        names.emplace(name, resource);
    }
    return names;
}

struct Program {
    // Wording for the violation sentence, which puts "the" in front of it.
    const char* role;
    std::string name;
    uint16_t productId;
};

// The stub starts these two by their exact names.
std::vector<Program> Programs() {
    // Violations refer to a program by its index in this list, and ProgramSentence builds the list
    // again to resolve it, so the order has to be the same on each call.
    return {{"setup program", Utf16ToUtf8(kSetupProgramName), kProductSetupId},
            {"updater program", Utf16ToUtf8(kUpdaterProgramName), kProductUpdaterId}};
}

void CheckPrograms(const std::map<std::string, const Resource*>& names, Violations& out) {
    const std::vector<Program> programs = Programs();
    for (uint64_t i = 0; i < programs.size(); ++i) {
        // The match is exact: a record whose name differs from the program's in case alone does
        // not count.
        if (names.count(programs[i].name) == 0) {
            out.push_back(Of(Kind::ProgramMissing, nullptr, {i}));
        }
    }
}

// A missing program is named by CheckPrograms already.
void CheckProductPayload(const std::vector<PayloadItem>& payload,
                         const std::map<std::string, const Resource*>& names, Violations& out) {
    // Counts all RT_RCDATA items, including named ones and ones that are no whole record.
    if (payload.size() != kProductRecordCount) {
        out.push_back(Of(Kind::ProductCount, nullptr, {payload.size()}));
    }
    const std::vector<Program> programs = Programs();
    for (uint64_t i = 0; i < programs.size(); ++i) {
        const auto found = names.find(programs[i].name);
        // The resource found goes into the violation because ProgramSentence describes where the
        // program really is.
        if (found != names.end() && !found->second->name.Is(programs[i].productId)) {
            out.push_back(Of(Kind::ProductProgramId, found->second, {i}));
        }
    }
}

void CheckPayload(const InspectModel& model, CheckScope scope, unsigned nameCodePage,
                  Violations& out) {
    const std::vector<PayloadItem>& payload = model.payload;
    CheckPayloadIds(payload, out);
    // The map built here feeds both program checks below, so the records have to be gone through
    // first.
    const auto names = CheckPayloadRecords(payload, nameCodePage, out);
    CheckPrograms(names, out);
    // Other stubs may carry any number of files under any accepted names, as long as both programs
    // are among them.
    if (scope == CheckScope::ProductStub) {
        CheckProductPayload(payload, names, out);
    }
}

// The sentences of the kinds that name a resource: what follows its description.
std::string AboutResource(const Violation& v) {
    // The kind must carry a resource: it is dereferenced before the switch is reached.
    const Resource& resource = *v.resource;
    switch (v.kind) {
    case Kind::UnexpectedResource:
        return ": unexpected; " + OnlyAllowed(resource.type);
    case Kind::LanguageNotNeutral:
        return ": language " + DescribeKey(resource.language) + ", not neutral (0)";
    case Kind::StringsPastBlock:
        return ": its strings run past its " + std::to_string(resource.size) + " bytes";
    case Kind::ManifestRule:
        return ": " + v.text;
    case Kind::IconNotDib:
        return ": not a DIB with a " + std::to_string(kBitmapInfoHeaderSize) +
               "-byte bitmap header";
    case Kind::IconPalette:
        return ": a palette of " + std::to_string(v.values[0]) + " colours, not " +
               std::to_string(kPaletteEntries);
    case Kind::IconImageSize:
        return ": " + std::to_string(resource.size) +
               " bytes, but its header, palette, colour bitmap and mask take " +
               std::to_string(v.values[0]);
    case Kind::PayloadNamed:
        return ": named, not numbered from " + std::to_string(kFirstPayloadId);
    case Kind::NotARecord:
        // The magic is a plain byte array, so its length is passed along and no NUL is expected
        // behind it.
        return ": not a payload record (it does not start with " +
               Quoted(std::string_view(reinterpret_cast<const char*>(kRecordMagic),
                                       sizeof kRecordMagic)) +
               ")";
    case Kind::DamagedRecord:
        return ": a damaged payload record (its lengths do not fit its " +
               std::to_string(resource.size) + " bytes)";
    case Kind::BytesAfterRecord:
        return ": " + std::to_string(v.values[0]) + " bytes follow the record's data";
    case Kind::ReservedFields:
        return ": reserved fields " + std::to_string(v.values[0]) + " and " +
               std::to_string(v.values[1]) + ", not " + std::to_string(kReserved1Value) + " and " +
               std::to_string(kReserved2Value);
    case Kind::NameRule:
        return ": name " + Quoted(v.name) + " " + NameFaultText(v.fault);
    case Kind::NameNotInCodePage:
        return ": name " + Quoted(v.name) + " is no text of code page " +
               std::to_string(v.values[0]);
    case Kind::NameClash:
        return ": name " + Quoted(v.name) + " equals that of " + DescribeResource(*v.other) +
               " regardless of case";
    default:
        return "";
    }
}

std::string IconImageShapeSentence(const Violation& v) {
    // The search cannot fail for violations made by CheckIconImages: it reports an image's shape
    // just for resources it found by one of these IDs. That is why the result is used without a
    // test.
    const ExpectedIcon* wanted =
        std::find_if(std::begin(kIcons), std::end(kIcons),
                     [&](const ExpectedIcon& icon) { return v.resource->name.Is(icon.id); });
    const auto pixels = static_cast<int64_t>(wanted->pixels);
    // The casts undo the two's complement form from CheckIconImage: a height field of -96 was
    // stored as 2^64 - 96 and prints as -96 again.
    return DescribeResource(*v.resource) + ": width " +
           std::to_string(static_cast<int64_t>(v.values[0])) + ", height field " +
           std::to_string(static_cast<int64_t>(v.values[1])) + ", " + std::to_string(v.values[2]) +
           " bits; expected " + std::to_string(pixels) + ", " + std::to_string(2 * pixels) + ", " +
           std::to_string(wanted->bitCount);
}

std::string IconEntrySentence(const Violation& v) {
    // In range because CheckIconGroup compares no entry beyond the end of kIcons. The sentence
    // counts from 1, so position 0 is shown as entry 1.
    const ExpectedIcon& wanted = kIcons[v.values[0]];
    const std::string where = "icon group entry " + std::to_string(v.values[0] + 1);
    switch (v.kind) {
    case Kind::IconEntryId:
        return where + " names RT_ICON " + std::to_string(v.values[1]) + ", not " +
               std::to_string(wanted.id);
    case Kind::IconEntryShape:
        return where + ": " +
               Shape(static_cast<uint32_t>(v.values[1]), static_cast<uint32_t>(v.values[2]),
                     static_cast<uint32_t>(v.values[3])) +
               ", not " + Shape(wanted.pixels, wanted.pixels, wanted.bitCount);
    // What remains is IconEntrySize, the one entry kind that sets `resource`; the two above must
    // not touch it.
    default:
        return where + " gives " + std::to_string(v.values[1]) + " bytes, but RT_ICON " +
               std::to_string(wanted.id) + " has " + std::to_string(v.resource->size);
    }
}

std::string StringBlockMissingSentence() {
    const uint16_t blockId = StringBlockOf(IDS_REPORT_CAPTION);
    // The same sum as in CheckStringBlock: block 2 would be strings 16 to 31.
    const int firstId = (blockId - 1) * kStringsPerBlock;
    return "RT_STRING " + std::to_string(blockId) + " (strings " + std::to_string(firstId) +
           " to " + std::to_string(firstId + kStringsPerBlock - 1) + ") is missing";
}

std::string PayloadIdGapSentence(const Violation& v) {
    const uint64_t next = v.values[0];
    const uint64_t id = v.values[1];
    // A single missing ID is shown alone and several as a range: next 1002 with ID 1003 gives
    // "1002", with ID 1005 "1002 to 1004". A gap is reported only where the ID is above `next`, so
    // id - 1 is never below it.
    const std::string gap = id - 1 == next ? std::to_string(next)
                                           : std::to_string(next) + " to " + std::to_string(id - 1);
    return "RT_RCDATA IDs are not " + std::to_string(kFirstPayloadId) +
           " upward without gaps: " + gap + " missing before " + std::to_string(id);
}

std::string ProgramSentence(const Violation& v) {
    // A copy and not a reference, because the vector that Programs() returns is gone once this
    // statement ends.
    const Program program = Programs()[v.values[0]];
    const std::string named = std::string("the ") + program.role + " " + Quoted(program.name);
    // Has to return before the line that describes the resource, since a missing program has none.
    if (v.kind == Kind::ProgramMissing) {
        return named + " is not in the payload";
    }
    return named + " is " + DescribeResource(*v.resource) + ", not RT_RCDATA " +
           std::to_string(program.productId);
}

} // namespace

// Kinds that need their own wording or carry no resource have a case here; the rest share the
// default, which describes the resource and lets AboutResource finish the sentence.
std::string ViolationSentence(const Violation& v) {
    const std::string groupId = std::to_string(IDI_STUB_ICON);
    switch (v.kind) {
    case Kind::ReadingProblem:
        return ProblemSentence(*v.problem);
    case Kind::LoaderRule:
        return v.text;
    case Kind::ChecksumWrong:
        return "CheckSum is " + Hex(v.values[0], 8) + " where the file's checksum is " +
               Hex(v.values[1], 8);
    case Kind::FileUnreadable:
        return "the file could not be read for its checksum: " + v.text;
    case Kind::UnexpectedType:
        return "unexpected resource type " + TypeWithNumber(v.key);
    case Kind::MissingType:
        return "missing resource type " + TypeWithNumber(v.key);
    case Kind::WrongString: {
        const auto id = static_cast<uint16_t>(v.values[0]);
        return "string " + std::to_string(id) + ": " + ShownString(v.text16) + ", not " +
               ShownString(WantedString(id));
    }
    case Kind::StringBlockMissing:
        return StringBlockMissingSentence();
    case Kind::ManifestMissing:
        return "RT_MANIFEST " + std::to_string(kManifestId) + " is missing";
    case Kind::IconGroupMissing:
        return "RT_GROUP_ICON " + groupId + " is missing";
    case Kind::NotAnIconGroup:
        return "RT_GROUP_ICON " + groupId + ": not an icon group";
    case Kind::IconCount:
        return "icon group " + groupId + " lists " + std::to_string(v.values[0]) + " images, not " +
               std::to_string(std::size(kIcons));
    case Kind::IconEntryId:
    case Kind::IconEntryShape:
    case Kind::IconEntrySize:
        return IconEntrySentence(v);
    case Kind::IconImageShape:
        return IconImageShapeSentence(v);
    case Kind::IconMissing:
        return "RT_ICON " + std::to_string(v.values[0]) + " is missing";
    case Kind::PayloadIdRepeated:
        return "RT_RCDATA " + std::to_string(v.values[0]) + " appears more than once";
    case Kind::PayloadIdBelow:
        return "RT_RCDATA " + std::to_string(v.values[0]) + ": below " +
               std::to_string(kFirstPayloadId);
    case Kind::PayloadIdGap:
        return PayloadIdGapSentence(v);
    case Kind::ProgramMissing:
    case Kind::ProductProgramId:
        return ProgramSentence(v);
    case Kind::ProductCount:
        return "the payload holds " + std::to_string(v.values[0]) +
               " resources, not the product's " + std::to_string(kProductRecordCount);
    // A kind that ends up here must have its resource set, as both calls dereference it. A new
    // kind without one needs a case above, and one with a resource needs its words in
    // AboutResource.
    default:
        return DescribeResource(*v.resource) + AboutResource(v);
    }
}

const char* ViolationKindName(const Violation& v) {
    // Indexed by the value of the kind, so the names have to stand in the order of ViolationKind.
    // The null belongs to ReadingProblem, which takes its name from the problem itself and returns
    // before the table is used.
    static const char* const kNames[] = {
        nullptr,
        "loader_rule",
        "checksum_wrong",
        "file_unreadable",
        "unexpected_resource",
        "unexpected_type",
        "missing_type",
        "language_not_neutral",
        "strings_past_block",
        "wrong_string",
        "string_block_missing",
        "manifest_missing",
        "manifest_rule",
        "icon_group_missing",
        "not_an_icon_group",
        "icon_count",
        "icon_entry_id",
        "icon_entry_shape",
        "icon_entry_size",
        "icon_not_dib",
        "icon_image_shape",
        "icon_palette",
        "icon_image_size",
        "icon_missing",
        "payload_named",
        "payload_id_repeated",
        "payload_id_below",
        "payload_id_gap",
        "not_a_record",
        "damaged_record",
        "bytes_after_record",
        "reserved_fields",
        "name_rule",
        "name_not_in_code_page",
        "name_clash",
        "program_missing",
        "product_count",
        "product_program_id",
    };
    // Compares the number of names alone, so their order has to be kept by hand. A kind added at
    // the end of the enumeration has to replace ProductProgramId here.
    static_assert(std::size(kNames) == static_cast<size_t>(Kind::ProductProgramId) + 1,
                  "one name per kind");
    if (v.kind == Kind::ReadingProblem) {
        return ProblemKindName(v.problem->kind);
    }
    return kNames[static_cast<size_t>(v.kind)];
}

// An empty result means that no check found anything. `nameCodePage` is 0 when names have to be
// ASCII.
std::vector<Violation> CheckStub(const InspectModel& model, CheckScope scope, unsigned nameCodePage,
                                 const ImageFile* file) {
    Violations out;
    // Reading problems go in first. The later checks skip a resource without data because it has
    // been named here.
    for (const ResourceProblem& problem : model.image->problems) {
        Violation violation = Of(Kind::ReadingProblem);
        // Points into the model's own list, which is why the loop variable is a reference and not
        // a copy.
        violation.problem = &problem;
        out.push_back(std::move(violation));
    }
    // Without a file there are no headers or bytes to test, so the loader rules and the checksum
    // are left out and the resources are still checked.
    if (file != nullptr) {
        CheckImageFile(*file, out);
    }
    CheckTypes(model, out);
    CheckLanguages(*model.image, out);
    CheckStringTable(model, out);
    CheckManifest(model, out);
    CheckIconGroup(model, out);
    CheckIconImages(model, out);
    CheckPayload(model, scope, nameCodePage, out);
    return out;
}

} // namespace stubtool
