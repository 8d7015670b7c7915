/*
 * Turns an inspected model into the JSON report. ComposeJsonReport builds one ordered object, so
 * fields are written in the order they are added, and small builders each turn one part of the
 * model into a value. Text from the file passes through Text, Text16 or PutByteText, and PutList
 * keeps the long lists bounded. Nothing here changes the model or judges it: violations arrive
 * ready made and are only worded.
 */
#include "stubtool/inspect/inspect_json.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string_view>

#include "stubtool/inspect/inspect_text.h"

namespace stubtool {

namespace {

using Json = nlohmann::ordered_json;

// Every string goes through here, so nothing that is not UTF-8 reaches the writer.
Json Text(std::string_view text) {
    // The flag is dropped here, so a caller that must show that bytes were replaced uses
    // PutByteText instead.
    bool replaced = false;
    return ToWellFormedUtf8(text, replaced);
}

// UTF-16 text from the file, cut to `limit` units with the cut mark after.
Json Text16(std::u16string_view text, size_t limit) {
    bool cut = false;
    const std::string shown = Utf16ToUtf8(FirstUnits(text, limit, cut));
    return cut ? shown + std::string(kCutMark) : shown;
}

// Two lowercase digits for each byte, without separators. The cast matters where char is signed:
// byte 0xE9 would otherwise widen to ffffffe9 and be cut to "ff" by the three-byte buffer, not
// printed as "e9".
std::string HexBytes(std::string_view bytes) {
    std::string hex;
    for (const char c : bytes) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(c));
        hex += pair;
    }
    return hex;
}

// `field` holds the 8-bit text, and `field`_hex its bytes when it is not UTF-8.
void PutByteText(Json& object, const std::string& field, std::string_view bytes) {
    bool replaced = false;
    object[field] = ToWellFormedUtf8(bytes, replaced);
    // Without the extra field, a reader knows that the text is the stored bytes unchanged.
    if (replaced) {
        object[field + "_hex"] = HexBytes(bytes);
    }
}

// A resource type, name or language: its number, or its name as a string.
Json Key(const ResourceKey& key) {
    // The JSON type keeps the two apart: a resource with ID 1 gives the number 1, one named "1"
    // gives the string.
    if (key.isString) {
        return Text16(key.text, kMaxNameShown);
    }
    return key.id;
}

// `field` with the first `limit` of `count` entries that `entry` gives, and `field`_omitted
// when there are more.
template <typename Entry>
void PutList(Json& object, const std::string& field, size_t count, size_t limit, Entry entry) {
    // Made an array at once, so that an empty list is written as [] and not as null.
    Json list = Json::array();
    for (size_t i = 0; i < Shown(count, limit); ++i) {
        list.push_back(entry(i));
    }
    object[field] = list;
    if (count > limit) {
        object[field + "_omitted"] = count - limit;
    }
}

// "type_name" is null for a type that is a string and for a number KnownTypeName has no name for.
// An entry whose data could not be read is still listed, with "readable" false.
Json ResourceEntry(const Resource& resource) {
    const char* typeName = resource.type.isString ? nullptr : KnownTypeName(resource.type.id);
    return {
        {"type", Key(resource.type)}, {"type_name", typeName != nullptr ? Json(typeName) : Json()},
        {"name", Key(resource.name)}, {"language", Key(resource.language)},
        {"size", resource.size},      {"readable", resource.data != nullptr}};
}

// Only a whole record goes past the switch, so the record's fields are not touched for the other
// kinds, which end after "kind". "resource_size" is the size of the whole resource, "size" that of
// the record's data alone.
Json PayloadEntry(const PayloadItem& item) {
    const Resource& resource = *item.resource;
    Json entry = {{"id", Key(resource.name)}, {"resource_size", resource.size}};
    switch (item.kind) {
    case PayloadKind::Unreadable:
        entry["kind"] = "unreadable";
        return entry;
    case PayloadKind::NotARecord:
        entry["kind"] = "not a record";
        return entry;
    case PayloadKind::Damaged:
        entry["kind"] = "damaged record";
        return entry;
    case PayloadKind::Record:
        break;
    }
    entry["kind"] = "record";
    PutByteText(entry, "name", std::string_view(item.record.name, item.record.nameLength));
    entry["size"] = item.record.dataSize;
    return entry;
}

// The strings of every block that decodes; empty ones are left out, as in the text report.
void PutStrings(Json& report, const InspectModel& model) {
    Json list = Json::array();
    size_t count = 0;
    for (const StringBlockItem& block : model.stringBlocks) {
        const ResourceKey& name = block.resource->name;
        // A string's ID is worked out from its block's number, so a named block has none to give,
        // and block 0 would put the subtraction below zero.
        if (!block.decoded || name.isString || name.id == 0) {
            continue;
        }
        for (uint16_t i = 0; i < kStringsPerBlock; ++i) {
            const StringSpan& span = block.layout[i];
            // The order of the two tests matters: an empty string is not counted, while one past
            // the limit still is, so that the number left out comes out right.
            if (span.length == 0 || ++count > kMaxListed) {
                continue;
            }
            // Blocks are numbered from 1 and hold sixteen strings each: entry 3 of block 7 is
            // string (7 - 1) * 16 + 3 = 99.
            list.push_back({{"id", (name.id - 1) * kStringsPerBlock + i},
                            {"text", Text16(block.Text(i, kMaxTextShown + 1), kMaxTextShown)},
                            {"length", span.length}});
        }
    }
    report["strings"] = list;
    if (count > kMaxListed) {
        report["strings_omitted"] = count - kMaxListed;
    }
}

// The manifest's text without a UTF-8 byte order mark, up to kMaxManifestShown bytes.
Json ManifestEntry(const ManifestItem& item) {
    const Resource& resource = *item.resource;
    Json manifest = {
        {"id", Key(resource.name)}, {"language", Key(resource.language)}, {"size", resource.size}};
    if (resource.data == nullptr) {
        manifest["text"] = nullptr;
        return manifest;
    }
    bool cut = false;
    const std::string_view text = FirstBytes(item.text, kMaxManifestShown, cut);
    PutByteText(manifest, "text", text);
    if (cut) {
        // The mark is added after the conversion, so it never gets into "text_hex", which covers
        // just the bytes shown.
        manifest["text"] = manifest["text"].get<std::string>() + std::string(kCutMark);
    }
    return manifest;
}

// What the RT_ICON image's own header says; null when the image is missing.
Json IconImage(const IconItem* icon) {
    // An icon that is there but has unreadable data gives null as well.
    if (icon == nullptr || icon->resource->data == nullptr) {
        return nullptr;
    }
    const IconImageInfo& info = icon->info;
    Json image = {{"format", info.format == IconFormat::Dib   ? "DIB"
                             : info.format == IconFormat::Png ? "PNG"
                                                              : "unknown"},
                  {"size", icon->resource->size}};
    if (info.format == IconFormat::Dib) {
        image["width"] = info.width;
        // An icon's DIB header counts the colour rows and the mask rows together, so a height
        // field of 64 means an image 32 high.
        image["height"] = info.heightField / 2;
        image["bits"] = info.bitCount;
        image["header_size"] = info.headerSize;
    }
    return image;
}

Json IconGroupEntryJson(const InspectModel& model, const IconGroupItem& group) {
    Json entry = {{"id", Key(group.resource->name)}, {"language", Key(group.resource->language)}};
    // Null says that the group could not be decoded; a decoded group without images gives an empty
    // list.
    if (!group.decoded) {
        entry["images"] = nullptr;
        return entry;
    }
    PutList(entry, "images", group.count, kMaxListed, [&](size_t i) {
        // The outer values are what the group claims, and "image" is what the icon's own header
        // says, so a reader can compare the two.
        const IconGroupEntry e = group.Entry(i);
        return Json{{"id", e.iconId},       {"width", e.width},
                    {"height", e.height},   {"bits", e.bitCount},
                    {"size", e.bytesInRes}, {"image", IconImage(model.FindIcon(e.iconId))}};
    });
    return entry;
}

Json Signature(const InspectModel& model) {
    // Indexed by the enum's value, so the order must follow the signature states, and a new state
    // needs a name here.
    static const char* const kStates[] = {"none", "present", "broken"};
    return {{"state", kStates[static_cast<int>(model.signature)]},
            {"offset", model.image->certificates.offset},
            {"size", model.image->certificates.size}};
}

// The tag whole: its length field bounds it.
Json Tag(const InspectModel& model) {
    switch (model.tag) {
    case TagState::Present: {
        Json tag = {{"state", "present"}};
        PutByteText(tag, "text", model.tagText);
        return tag;
    }
    case TagState::Ignored:
        return {{"state", "ignored"}, {"text", nullptr}};
    case TagState::None:
        break;
    }
    return {{"state", "none"}, {"text", nullptr}};
}

// Shared by problems and violations, so both lists have entries of the same shape.
Json Said(const char* kind, const std::string& sentence) {
    return {{"kind", kind}, {"sentence", Text(ShownSentence(sentence))}};
}

} // namespace

// A null `violations` means that no check was asked for, and both check fields are left out. An
// empty one means that the check passed: "check" is "ok" and the list is [].
std::string ComposeJsonReport(const InspectModel& model, const std::string& path,
                              const std::vector<Violation>* violations) {
    const PeImage& image = *model.image;
    Json report = {
        {"file", Text(path)},
        {"size", model.fileSize},
        {"kind", KindName(image.kind)},
        {"machine", {{"id", image.machine}, {"name", MachineName(image.machine)}}},
        {"subsystem", {{"id", image.subsystem}, {"name", SubsystemName(image.subsystem)}}},
    };
    PutList(report, "resources", image.resources.size(), kMaxListed,
            [&](size_t i) { return ResourceEntry(image.resources[i]); });
    PutList(report, "payload", model.payload.size(), kMaxListed,
            [&](size_t i) { return PayloadEntry(model.payload[i]); });
    // Does its own counting, since the strings are spread over blocks and some are skipped, which
    // PutList's plain index cannot express.
    PutStrings(report, model);
    PutList(report, "manifests", model.manifests.size(), kMaxBlocks,
            [&](size_t i) { return ManifestEntry(model.manifests[i]); });
    PutList(report, "icons", model.iconGroups.size(), kMaxBlocks,
            [&](size_t i) { return IconGroupEntryJson(model, model.iconGroups[i]); });
    report["signature"] = Signature(model);
    report["tag"] = Tag(model);
    // These are listed with or without a check. As CheckStub puts the reading problems first, a
    // checked report has them under "violations" too.
    PutList(report, "problems", image.problems.size(), kMaxSentences, [&](size_t i) {
        const ResourceProblem& problem = image.problems[i];
        return Said(ProblemKindName(problem.kind), ProblemSentence(problem));
    });
    if (violations != nullptr) {
        report["check"] = violations->empty() ? "ok" : "failed";
        PutList(report, "violations", violations->size(), kMaxSentences, [&](size_t i) {
            const Violation& violation = (*violations)[i];
            return Said(ViolationKindName(violation), ViolationSentence(violation));
        });
    }
    // The writer throws on a string that is not valid UTF-8, which is why text from the file is
    // converted before it gets here.
    return report.dump(2, ' ', true) + "\n";
}

} // namespace stubtool
