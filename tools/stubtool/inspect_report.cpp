/*
 * Renders what was read from a PE file as text, one section after another. ComposeReport appends
 * the sections in a fixed order. Those about resources each walk image.resources again for their
 * own type, so they share no state and one can change without the others. A section that finds
 * nothing returns its own "none" line, except for the problems, which then vanish. The signature
 * and tag lines also need the file's bytes and can be had alone. Payload names, strings, manifest
 * lines and the tag pass through EscapeForDisplay on their way into the report.
 */
#include "tools/stubtool/inspect_report.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "payload/payload_record.h"
#include "tools/stubtool/inspect_resources.h"
#include "tools/stubtool/inspect_text.h"

// Each result is a string literal, so a caller may keep the pointer.
const char* MachineName(uint16_t machine) {
    switch (machine) {
    case 0x014C:
        return "Intel 386";
    case 0x8664:
        return "x86-64";
    case 0xAA64:
        return "ARM64";
    case 0x01C4:
        return "ARM Thumb-2";
    default:
        return "unknown";
    }
}

const char* SubsystemName(uint16_t subsystem) {
    switch (subsystem) {
    case 1:
        return "native";
    case 2:
        return "Windows GUI";
    case 3:
        return "Windows console";
    default:
        return "other";
    }
}

namespace {

// The label is padded to column 12, and a longer one would be cut there. The "none" texts of the
// resource sections carry hand-typed blanks up to the same column, so a new width must be changed
// there too.
std::string Line(std::string_view label, const std::string& value) {
    std::string line(label);
    line.resize(12, ' ');
    return line + value + "\n";
}

// Unlike Line, this does not cut: longer text pushes what follows to the right. The width counts
// bytes, so a UTF-8 name with multi-byte characters gets less padding than its display needs.
std::string Padded(std::string text, size_t width) {
    if (text.size() < width) {
        text.resize(width, ' ');
    }
    return text;
}

// The names in file order, runs of consecutive numbers joined: "1-6", "1000-1043, 2000".
std::string NameList(const std::vector<const ResourceKey*>& names) {
    std::string list;
    for (size_t i = 0; i < names.size(); ++i) {
        // Numbers 1, 2, 3, 7 give last = 2 and "1-3", then "7". The sum is an int, so 65535 does
        // not run on into 0. A repeated or falling number starts a new item, and a string name
        // stands alone.
        size_t last = i;
        while (last + 1 < names.size() && !names[i]->isString && !names[last + 1]->isString &&
               names[last + 1]->id == names[last]->id + 1) {
            ++last;
        }
        list += (list.empty() ? "" : ", ") + DescribeKey(*names[i]);
        if (last > i) {
            list += "-" + DescribeKey(*names[last]);
        }
        // The loop's own increment then steps to the first name behind the run.
        i = last;
    }
    return list;
}

// Each distinct key that `keyOf` gives for the resources that `keep` admits, in file order.
template <typename Keep, typename KeyOf>
std::vector<const ResourceKey*> DistinctKeys(const PeImage& image, Keep keep, KeyOf keyOf) {
    std::vector<const ResourceKey*> keys;
    for (const Resource& resource : image.resources) {
        // The address of this key is stored, so keyOf must return a reference into the image, and
        // the result holds only while image.resources stays unchanged.
        const ResourceKey& key = keyOf(resource);
        const bool known = std::any_of(keys.begin(), keys.end(),
                                       [&](const ResourceKey* seen) { return *seen == key; });
        if (keep(resource) && !known) {
            keys.push_back(&key);
        }
    }
    return keys;
}

// "1000-1043 (language 0)", joined by "; " when the type uses several languages.
std::string NamesByLanguage(const PeImage& image, const ResourceKey& type) {
    const auto ofType = [&](const Resource& r) { return r.type == type; };
    // The return type must be spelled out: without it the lambda would return a copy, and
    // DistinctKeys would keep the address of a temporary.
    const auto languageOf = [](const Resource& r) -> const ResourceKey& { return r.language; };
    std::string text;
    for (const ResourceKey* language : DistinctKeys(image, ofType, languageOf)) {
        std::vector<const ResourceKey*> names;
        for (const Resource& resource : image.resources) {
            // Compared by value, because `language` points at the key of the first resource that
            // uses it. Names 1 and 2 in language 1033, with a 1 in 1031 between them, give "1-2
            // (language 1033); 1 (language 1031)".
            if (ofType(resource) && resource.language == *language) {
                names.push_back(&resource.name);
            }
        }
        text += (text.empty() ? "" : "; ") + NameList(names) + " (language " +
                DescribeKey(*language) + ")";
    }
    return text;
}

// One line per type: "RT_RCDATA (10)" and its names for each language it uses.
std::string ResourceTypes(const PeImage& image) {
    if (image.resources.empty()) {
        return "resources:  none\n";
    }
    const auto all = [](const Resource&) { return true; };
    const auto typeOf = [](const Resource& r) -> const ResourceKey& { return r.type; };
    std::string text = "resources:\n";
    for (const ResourceKey* type : DistinctKeys(image, all, typeOf)) {
        std::string label = DescribeType(*type);
        if (!type->isString) {
            label += " (" + std::to_string(type->id) + ")";
        }
        text += "  " + Padded(label, 20) + NamesByLanguage(image, *type) + "\n";
    }
    return text;
}

// Gives one line whatever the resource holds, so Payload can take an empty text to mean that there
// is no RT_RCDATA at all.
std::string PayloadLine(const Resource& resource) {
    const std::string id = Padded(DescribeKey(resource.name), 6);
    if (resource.data == nullptr) {
        return "  " + id + "unreadable\n";
    }
    // Needs the null test above: a resource whose bytes lie outside the file has a size but no
    // data.
    const PayloadRecord record = ParsePayloadRecord(resource.data, resource.size);
    if (record.kind == RecordKind::NotARecord) {
        return "  " + id + "not a record, " + std::to_string(resource.size) + " bytes\n";
    }
    if (record.kind == RecordKind::Damaged) {
        return "  " + id + "damaged record, " + std::to_string(resource.size) + " bytes\n";
    }
    // The name is taken by its length, so nothing here relies on a NUL behind it.
    const std::string name = EscapeForDisplay(std::string_view(record.name, record.nameLength));
    return "  " + id + "record  " + Padded(name, 28) + " " + std::to_string(record.dataSize) +
           " bytes\n";
}

std::string Payload(const PeImage& image) {
    std::string text;
    for (const Resource& resource : image.resources) {
        if (resource.type.Is(kRtRcdata)) {
            text += PayloadLine(resource);
        }
    }
    return text.empty() ? "payload:    none\n" : "payload (RT_RCDATA):\n" + text;
}

std::string Strings(const PeImage& image) {
    std::string text;
    for (const Resource& block : image.resources) {
        StringBlock strings;
        // The decoder comes last, after the null test. Block 0 is refused because its strings
        // would get negative numbers. A block that fails any of these tests adds no line, so
        // "none" also stands for blocks that could not be decoded.
        if (!block.type.Is(kRtString) || block.name.isString || block.name.id == 0 ||
            block.data == nullptr || !DecodeStringBlock(block.data, block.size, strings)) {
            continue;
        }
        for (uint16_t i = 0; i < kStringsPerBlock; ++i) {
            if (strings[i].empty()) {
                continue;
            }
            // Blocks are numbered from 1 and hold consecutive string numbers. With the 16 strings
            // of a Windows block, entry 5 of block 459 is (459 - 1) * 16 + 5 = 7333.
            const int id = (block.name.id - 1) * kStringsPerBlock + i;
            // The count is of UTF-16 units, so a surrogate pair counts as two.
            text += "  " + Padded(std::to_string(id), 6) + "\"" +
                    EscapeForDisplay(Utf16ToUtf8(strings[i])) + "\" (" +
                    std::to_string(strings[i].size()) + " characters)\n";
        }
    }
    return text.empty() ? "strings:    none\n" : "strings:\n" + text;
}

// The manifest as indented lines; a UTF-8 byte order mark is dropped.
std::string ManifestLines(const Resource& manifest) {
    // The caller must have ruled out null data.
    std::string_view bytes(reinterpret_cast<const char*>(manifest.data), manifest.size);
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (bytes.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
        bytes.remove_prefix(kByteOrderMark.size());
    }
    std::string text;
    while (!bytes.empty()) {
        // Without a further newline find gives npos, and the minimum makes the rest of the text
        // the last line.
        const size_t end = std::min(bytes.find('\n'), bytes.size());
        std::string_view line = bytes.substr(0, end);
        // A CR left in place would show up as an escape at the end of every line of a CR LF
        // manifest.
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        text += "    " + EscapeForDisplay(line) + "\n";
        // Drops the line and its newline. The last line may have none, and remove_prefix must not
        // go beyond the end. "a\r\nb" drops 3 bytes, then min(2, 1) = 1. A newline at the very end
        // adds no empty line.
        bytes.remove_prefix(std::min(end + 1, bytes.size()));
    }
    return text;
}

std::string Manifests(const PeImage& image) {
    std::string text;
    for (const Resource& resource : image.resources) {
        if (!resource.type.Is(kRtManifest)) {
            continue;
        }
        text += "manifest (" + DescribeResource(resource) + ", " + std::to_string(resource.size) +
                " bytes):\n";
        text += resource.data != nullptr ? ManifestLines(resource) : "    unreadable\n";
    }
    return text.empty() ? "manifest:   none\n" : text;
}

// Takes the first match in file order, whatever its language. The pointer leads into
// image.resources.
const Resource* FindIcon(const PeImage& image, uint16_t id) {
    for (const Resource& resource : image.resources) {
        if (resource.type.Is(kRtIcon) && resource.name.Is(id)) {
            return &resource;
        }
    }
    return nullptr;
}

// Accepts null, so the result of FindIcon can be passed on unchecked. An icon that is listed but
// whose bytes lie outside the file also counts as missing.
std::string IconImageText(const Resource* icon) {
    if (icon == nullptr || icon->data == nullptr) {
        return "missing";
    }
    const IconImageInfo info = DecodeIconImage(icon->data, icon->size);
    const std::string size = std::to_string(icon->size) + " bytes";
    switch (info.format) {
    case IconFormat::Png:
        return "PNG image, " + size;
    case IconFormat::Unknown:
        return "unknown format, " + size;
    case IconFormat::Dib:
        break;
    }
    // The height in an icon's DIB header covers the colour rows and the mask rows together: a 32 x
    // 32 image stores 64.
    return "DIB " + std::to_string(info.width) + " x " + std::to_string(info.heightField / 2) +
           " at " + std::to_string(info.bitCount) + " bits (" + std::to_string(info.headerSize) +
           "-byte header), " + size;
}

std::string IconGroup(const PeImage& image, const Resource& group) {
    std::string text = "icon (" + DescribeResource(group) + "):\n";
    std::vector<IconGroupEntry> entries;
    if (group.data == nullptr || !DecodeIconGroup(group.data, group.size, entries)) {
        return text + "  not an icon group\n";
    }
    for (const IconGroupEntry& entry : entries) {
        // Size and depth here are what the group claims. The text behind them comes from the image
        // itself, so a mismatch between the two shows on one line.
        text += "  RT_ICON " + Padded(std::to_string(entry.iconId), 3) +
                Padded(std::to_string(entry.width) + " x " + std::to_string(entry.height) + " at " +
                           std::to_string(entry.bitCount) + " bits",
                       20) +
                IconImageText(FindIcon(image, entry.iconId)) + "\n";
    }
    return text;
}

std::string Icons(const PeImage& image) {
    std::string text;
    for (const Resource& resource : image.resources) {
        if (resource.type.Is(kRtGroupIcon)) {
            text += IconGroup(image, resource);
        }
    }
    return text.empty() ? "icon:       none\n" : text;
}

std::string Problems(const PeImage& image) {
    std::string text;
    for (const std::string& problem : image.problems) {
        text += "  " + problem + "\n";
    }
    return text.empty() ? "" : "problems:\n" + text;
}

} // namespace

SignatureState SignatureStateOf(const PeImage& image, ImageView file) {
    const CertificateTable& table = image.certificates;
    if (table.offset == 0 || table.size == 0) {
        return SignatureState::None;
    }
    // Subtracting avoids a 32-bit wrap: offset 0xFFFFFFF0 plus size 0x20 would come out as 0x10
    // and seem to fit. The first test keeps the difference from going below zero. A table that
    // ends exactly at the end of the file is present. Only the position is judged, not the
    // certificates.
    const bool inFile = table.offset <= file.size && table.size <= file.size - table.offset;
    return inFile ? SignatureState::Present : SignatureState::Broken;
}

// `text` is written only when the result is Present. The buffer from ReadTagText is owned here and
// freed on return.
TagState ReadTagState(ImageView file, CertificateField tagField, std::string& text) {
    const std::unique_ptr<char[]> tag(ReadTagText(file, tagField));
    if (tag) {
        text = tag.get();
        return TagState::Present;
    }
    // ReadTagText gave nothing, so this second call, without a buffer, only asks whether a tag
    // exists. If it does, it is one that the stub ignores.
    int32_t size = 0;
    return GetTagData(file, tagField, nullptr, &size) ? TagState::Ignored : TagState::None;
}

std::string DescribeSignature(const PeImage& image, ImageView file) {
    const CertificateTable& table = image.certificates;
    const SignatureState state = SignatureStateOf(image, file);
    if (state == SignatureState::None) {
        return Line("signature:", "none (no certificate table)");
    }
    const bool inFile = state == SignatureState::Present;
    // For example "present (certificate table of 5120 bytes at file offset 0x1e00)".
    return Line("signature:", std::string(inFile ? "present" : "broken") +
                                  " (certificate table of " + std::to_string(table.size) +
                                  " bytes at file offset " + Hex(table.offset) +
                                  (inFile ? ")" : ", beyond the end of the file)"));
}

std::string DescribeTag(ImageView file, CertificateField tagField) {
    std::string text;
    switch (ReadTagState(file, tagField, text)) {
    case TagState::Present:
        return Line("tag:", "\"" + EscapeForDisplay(text) + "\"");
    case TagState::Ignored:
        return Line("tag:", "present, but the stub ignores it (a blank or a double quote in it, "
                            "or a length of 65535)");
    case TagState::None:
        break;
    }
    return Line("tag:", "none");
}

std::string ComposeReport(const PeImage& image, ImageView file, CertificateField tagField) {
    const std::string kind = image.kind == PeKind::Pe32Plus ? "PE32+" : "PE32";
    // Four digits at least, so Intel 386 appears as 0x014c.
    std::string report = Line("kind:", kind + ", machine " + Hex(image.machine, 4) + " (" +
                                           MachineName(image.machine) + ")");
    report += Line("subsystem:",
                   std::to_string(image.subsystem) + " (" + SubsystemName(image.subsystem) + ")");
    report += ResourceTypes(image);
    report += Payload(image);
    report += Strings(image);
    report += Manifests(image);
    report += Icons(image);
    report += DescribeSignature(image, file);
    report += DescribeTag(file, tagField);
    report += Problems(image);
    return report;
}
