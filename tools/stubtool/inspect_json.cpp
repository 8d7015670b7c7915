/*
 * Turns an image that ReadPeImage has already read into one JSON object. ComposeJsonReport calls
 * one helper for each section of the report; the helpers walk image.resources, pick the entries of
 * their type and decode the bytes those entries point to, so the file's bytes must still be in
 * memory. Data that cannot be read or decoded gives a null, a kind word or a skipped entry, and
 * the report goes on. Strings are made well-formed on their way in, because the final dump throws
 * on ill-formed UTF-8.
 */
#include "tools/stubtool/inspect_json.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string_view>

#include "payload/payload_record.h"
#include "tools/stubtool/inspect_report.h"
#include "tools/stubtool/inspect_resources.h"
#include "tools/stubtool/inspect_text.h"

namespace {

using Json = nlohmann::ordered_json;

// Every string goes through here, so nothing that is not UTF-8 reaches the writer.
Json Text(std::string_view text) {
    // The flag is dropped here: a caller that must keep the exact bytes uses PutByteText instead.
    bool replaced = false;
    return ToWellFormedUtf8(text, replaced);
}

// Gives two lower-case digits for each byte, so the bytes EF 0A become "ef0a". The cast matters
// where char is signed: without it EF would be widened to a negative int, print as eight digits
// and be cut to "ff".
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
    // The hex field covers the whole text, not just the bytes that were replaced, so a reader can
    // rebuild it without the replaced form.
    if (replaced) {
        object[field + "_hex"] = HexBytes(bytes);
    }
}

// A resource type, name or language: its number, or its name as a string.
Json Key(const ResourceKey& key) {
    if (key.isString) {
        return Text(Utf16ToUtf8(key.text));
    }
    return key.id;
}

Json Resources(const PeImage& image) {
    Json list = Json::array();
    for (const Resource& resource : image.resources) {
        // A type given as a string has no number to look up, and an unlisted number has no name;
        // both give a null type_name.
        const char* typeName = resource.type.isString ? nullptr : KnownTypeName(resource.type.id);
        // A braced list made up of pairs that each begin with a string becomes a JSON object,
        // which push_back then adds as one element of the array.
        list.push_back({{"type", Key(resource.type)},
                        {"type_name", typeName != nullptr ? Json(typeName) : Json()},
                        {"name", Key(resource.name)},
                        {"language", Key(resource.language)},
                        {"size", resource.size},
                        {"readable", resource.data != nullptr}});
    }
    return list;
}

// `resource_size` counts the whole resource and `size` only the payload data inside it. The size
// and name of the payload appear just for a sound record; for the other kinds `kind` is the last
// field.
Json PayloadEntry(const Resource& resource) {
    Json entry = {{"id", Key(resource.name)}, {"resource_size", resource.size}};
    if (resource.data == nullptr) {
        entry["kind"] = "unreadable";
        return entry;
    }
    const PayloadRecord record = ParsePayloadRecord(resource.data, resource.size);
    if (record.kind != RecordKind::Record) {
        entry["kind"] = record.kind == RecordKind::NotARecord ? "not a record" : "damaged record";
        return entry;
    }
    entry["kind"] = "record";
    // The view is built from pointer and length, so the name needs no terminating zero.
    PutByteText(entry, "name", std::string_view(record.name, record.nameLength));
    entry["size"] = record.dataSize;
    return entry;
}

Json Payload(const PeImage& image) {
    Json list = Json::array();
    for (const Resource& resource : image.resources) {
        if (resource.type.Is(kRtRcdata)) {
            list.push_back(PayloadEntry(resource));
        }
    }
    return list;
}

// The strings of every block that decodes; empty ones are left out, as in the text report.
Json Strings(const PeImage& image) {
    Json list = Json::array();
    for (const Resource& block : image.resources) {
        StringBlock strings;
        // The order of these tests matters: the id is checked for zero before it is used below,
        // where block 0 would give a negative or wrapped string id, and the data pointer is
        // checked before it is decoded.
        if (!block.type.Is(kRtString) || block.name.isString || block.name.id == 0 ||
            block.data == nullptr || !DecodeStringBlock(block.data, block.size, strings)) {
            continue;
        }
        for (uint16_t i = 0; i < kStringsPerBlock; ++i) {
            if (!strings[i].empty()) {
                // Blocks are numbered from 1. With 16 strings to a block, entry 3 of block 7 is
                // string (7 - 1) * 16 + 3 = 99. The length counts UTF-16 units, not the bytes of
                // the UTF-8 text beside it.
                list.push_back({{"id", (block.name.id - 1) * kStringsPerBlock + i},
                                {"text", Text(Utf16ToUtf8(strings[i]))},
                                {"length", strings[i].size()}});
            }
        }
    }
    return list;
}

// The manifest's text without a UTF-8 byte order mark.
Json Manifests(const PeImage& image) {
    Json list = Json::array();
    for (const Resource& resource : image.resources) {
        if (!resource.type.Is(kRtManifest)) {
            continue;
        }
        Json manifest = {{"id", Key(resource.name)},
                         {"language", Key(resource.language)},
                         {"size", resource.size}};
        // Null means the bytes could not be located; an empty manifest has a data pointer and
        // gives an empty string.
        if (resource.data == nullptr) {
            manifest["text"] = nullptr;
        } else {
            std::string_view text(reinterpret_cast<const char*>(resource.data), resource.size);
            // substr stops at the end of a shorter text, so a manifest of under three bytes simply
            // does not match. `size` above still counts the mark.
            if (text.substr(0, 3) == "\xEF\xBB\xBF") {
                text.remove_prefix(3);
            }
            PutByteText(manifest, "text", text);
        }
        list.push_back(manifest);
    }
    return list;
}

// Returns the first match in directory order and ignores the language, so of several RT_ICON
// resources with one id only the first is reported. The pointer refers into image.resources.
const Resource* FindIcon(const PeImage& image, uint16_t id) {
    for (const Resource& resource : image.resources) {
        if (resource.type.Is(kRtIcon) && resource.name.Is(id)) {
            return &resource;
        }
    }
    return nullptr;
}

// What the RT_ICON image's own header says; null when the image is missing.
Json IconImage(const Resource* icon) {
    if (icon == nullptr || icon->data == nullptr) {
        return nullptr;
    }
    const IconImageInfo info = DecodeIconImage(icon->data, icon->size);
    Json image = {{"format", info.format == IconFormat::Dib   ? "DIB"
                             : info.format == IconFormat::Png ? "PNG"
                                                              : "unknown"},
                  {"size", icon->size}};
    if (info.format == IconFormat::Dib) {
        image["width"] = info.width;
        // The header of an icon's DIB counts the rows of the colour image and of the mask
        // together: a 32-pixel icon states 64, and half of that is its height.
        image["height"] = info.heightField / 2;
        image["bits"] = info.bitCount;
        image["header_size"] = info.headerSize;
    }
    return image;
}

Json Icons(const PeImage& image) {
    Json list = Json::array();
    for (const Resource& group : image.resources) {
        if (!group.type.Is(kRtGroupIcon)) {
            continue;
        }
        Json entry = {{"id", Key(group.name)}, {"language", Key(group.language)}};
        std::vector<IconGroupEntry> entries;
        // An unreadable group gets null for `images`, which keeps it apart from a group that
        // decodes but lists no images.
        if (group.data == nullptr || !DecodeIconGroup(group.data, group.size, entries)) {
            entry["images"] = nullptr;
            list.push_back(entry);
            continue;
        }
        Json images = Json::array();
        for (const IconGroupEntry& e : entries) {
            // The outer fields are what the group claims and `image` is what the icon's own bytes
            // say, so a reader can compare the two.
            images.push_back({{"id", e.iconId},
                              {"width", e.width},
                              {"height", e.height},
                              {"bits", e.bitCount},
                              {"size", e.bytesInRes},
                              {"image", IconImage(FindIcon(image, e.iconId))}});
        }
        entry["images"] = images;
        list.push_back(entry);
    }
    return list;
}

Json Signature(const PeImage& image, ImageView file) {
    // Indexed by the numeric value of the signature state, so the words must follow the order of
    // its enumerators, and a new state needs a word here.
    static const char* const kStates[] = {"none", "present", "broken"};
    return {{"state", kStates[static_cast<int>(SignatureStateOf(image, file))]},
            {"offset", image.certificates.offset},
            {"size", image.certificates.size}};
}

Json Tag(ImageView file, CertificateField tagField) {
    std::string text;
    // The text is used only for a present tag; the other states report null, whatever the call
    // left in it.
    switch (ReadTagState(file, tagField, text)) {
    case TagState::Present: {
        Json tag = {{"state", "present"}};
        PutByteText(tag, "text", text);
        return tag;
    }
    case TagState::Ignored:
        return {{"state", "ignored"}, {"text", nullptr}};
    case TagState::None:
        break;
    }
    return {{"state", "none"}, {"text", nullptr}};
}

// Keeps the order of the sentences; an empty list gives an empty array, not null.
Json Sentences(const std::vector<std::string>& sentences) {
    Json list = Json::array();
    for (const std::string& sentence : sentences) {
        list.push_back(Text(sentence));
    }
    return list;
}

} // namespace

// input.image is dereferenced at once and must not be null. The ordered JSON type keeps the fields
// in the order written here, so the output is stable from run to run.
std::string ComposeJsonReport(const JsonReportInput& input) {
    const PeImage& image = *input.image;
    Json report = {
        {"file", Text(input.path)},
        {"size", input.file.size},
        {"kind", image.kind == PeKind::Pe32Plus ? "PE32+" : "PE32"},
        {"machine", {{"id", image.machine}, {"name", MachineName(image.machine)}}},
        {"subsystem", {{"id", image.subsystem}, {"name", SubsystemName(image.subsystem)}}},
        {"resources", Resources(image)},
        {"payload", Payload(image)},
        {"strings", Strings(image)},
        {"manifests", Manifests(image)},
        {"icons", Icons(image)},
        {"signature", Signature(image, input.file)},
        {"tag", Tag(input.file, input.tagField)},
        {"problems", Sentences(image.problems)},
    };
    // A null pointer means no check was asked for and leaves both fields out; an empty list means
    // the check ran and found nothing.
    if (input.violations != nullptr) {
        report["check"] = input.violations->empty() ? "ok" : "failed";
        report["violations"] = Sentences(*input.violations);
    }
    // Indents by two blanks; the last argument asks for ASCII output.
    return report.dump(2, ' ', true) + "\n";
}
