/*
 * Builds an InspectModel from an image that has already been read, decoding each kind of resource
 * once so that reports need not touch raw bytes. ModelOf first has SummarizeTypes group the
 * resources by type and language, then walks them again and sends each to the list for its type
 * number; the signature and tag come last, from the file's own bytes. Items hold pointers into
 * image.resources and views into the file, so neither may change while the model is used. A
 * resource whose bytes could not be read still gets its item, with null data telling it apart.
 */
#include "stubtool/inspect/inspect_model.h"

#include <memory>
#include <tuple>

#include "stubtool/inspect/inspect_text.h"

namespace stubtool {

namespace {

// Orders keys so that a type, language or name is found among thousands at once.
struct KeyLess {
    // Compares what the keys hold, not their addresses, so equal keys from different resources
    // meet in one map entry. With isString first, numbered keys sort before named ones.
    bool operator()(const ResourceKey* a, const ResourceKey* b) const {
        return std::tie(a->isString, a->id, a->text) < std::tie(b->isString, b->id, b->text);
    }
};

using KeyIndex = std::map<const ResourceKey*, size_t, KeyLess>;

std::vector<TypeSummary> SummarizeTypes(const PeImage& image) {
    std::vector<TypeSummary> types;
    KeyIndex typeIndex;
    std::vector<KeyIndex> languageIndex; // one per type
    for (const Resource& resource : image.resources) {
        // The index offered is the one a new type would get; if the type is known, emplace leaves
        // the old index in place. For types 10, 3, 10 the third call offers 2 but returns 0.
        const auto [typeAt, newType] = typeIndex.emplace(&resource.type, types.size());
        if (newType) {
            types.push_back({&resource.type, {}});
            // Must grow together with types, because one index serves both vectors.
            languageIndex.emplace_back();
        }
        TypeSummary& type = types[typeAt->second];
        const auto [languageAt, newLanguage] =
            languageIndex[typeAt->second].emplace(&resource.language, type.languages.size());
        if (newLanguage) {
            type.languages.push_back({&resource.language, {}});
        }
        // Names are not merged: a name the file lists twice in one language appears twice here.
        type.languages[languageAt->second].names.push_back(&resource.name);
    }
    return types;
}

PayloadItem PayloadOf(const Resource& resource) {
    PayloadItem item;
    item.resource = &resource;
    // The item keeps its default kind, Unreadable, and the parser is not given null data.
    if (resource.data == nullptr) {
        return item;
    }
    item.record = ParsePayloadRecord(resource.data, resource.size);
    switch (item.record.kind) {
    case RecordKind::NotARecord:
        item.kind = PayloadKind::NotARecord;
        break;
    case RecordKind::Damaged:
        item.kind = PayloadKind::Damaged;
        break;
    case RecordKind::Record:
        item.kind = PayloadKind::Record;
        break;
    }
    return item;
}

// The text is a view into the file, not a copy. After a mark is dropped it is 3 bytes shorter than
// resource.size: a resource of 10 bytes gives a text of 7.
ManifestItem ManifestOf(const Resource& resource) {
    ManifestItem item;
    item.resource = &resource;
    if (resource.data != nullptr) {
        item.text = std::string_view(reinterpret_cast<const char*>(resource.data), resource.size);
        constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
        if (item.text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
            item.text.remove_prefix(kByteOrderMark.size());
        }
    }
    return item;
}

SignatureState SignatureOf(const PeImage& image, ImageView file) {
    const CertificateTable& table = image.certificates;
    if (table.offset == 0 || table.size == 0) {
        return SignatureState::None;
    }
    // Subtracting after the first test avoids a sum that could overflow. In a file of 1000 bytes,
    // offset 900 with size 200 fails, as 200 exceeds the 100 left. Only the table's place is
    // tested, not what it holds.
    const bool inFile = table.offset <= file.size && table.size <= file.size - table.offset;
    return inFile ? SignatureState::Present : SignatureState::Broken;
}

TagState TagOf(ImageView file, CertificateField tagField, std::string& text) {
    // The unique_ptr owns the array and frees it on return, so the text is copied out; that copy
    // ends at the first NUL. In the other states the caller's text is left as it was.
    const std::unique_ptr<char[]> tag(ReadTagText(file, tagField));
    if (tag) {
        text = tag.get();
        return TagState::Present;
    }
    int32_t size = 0;
    // No usable text has two causes. Asking again with a null output only learns whether a tag
    // exists at all, which separates Ignored from None.
    return GetTagData(file, tagField, nullptr, &size) ? TagState::Ignored : TagState::None;
}

} // namespace

std::u16string StringBlockItem::Text(size_t index, size_t limit) const {
    // The decoded test comes first because data may be null and the layout unfilled otherwise. The
    // index must be below kStringsPerBlock.
    return decoded ? StringAt(resource->data, layout[index], limit) : std::u16string();
}

IconGroupEntry IconGroupItem::Entry(size_t index) const {
    // Valid only for a decoded group and an index below count; callers test both first.
    return IconGroupEntryAt(resource->data, index);
}

const IconItem* InspectModel::FindIcon(uint16_t id) const {
    const auto found = firstIcon_.find(id);
    // The map stores positions rather than pointers, so it stays right while icons grows and when
    // the model is copied. The returned pointer, though, lasts only as long as the icons vector is
    // unchanged.
    return found != firstIcon_.end() ? &icons[found->second] : nullptr;
}

InspectModel ModelOf(const PeImage& image, ImageView file, CertificateField tagField) {
    InspectModel model;
    model.image = &image;
    model.fileSize = file.size;
    model.types = SummarizeTypes(image);
    for (const Resource& resource : image.resources) {
        // A named type has no number to choose a decoder by; it still appears in model.types.
        if (resource.type.isString) {
            continue;
        }
        const bool readable = resource.data != nullptr;
        switch (resource.type.id) {
        case kRtRcdata:
            model.payload.push_back(PayloadOf(resource));
            break;
        case kRtString: {
            StringBlockItem block{&resource, false, {}};
            // Testing readable first keeps null data from the decoder. The block is stored either
            // way, with decoded telling the outcome.
            block.decoded = readable && LocateStrings(resource.data, resource.size, block.layout);
            model.stringBlocks.push_back(block);
            break;
        }
        case kRtManifest:
            model.manifests.push_back(ManifestOf(resource));
            break;
        case kRtIcon:
            if (!resource.name.isString) {
                // Runs before the push_back, while icons.size() is still the position this icon
                // will take. For a repeated ID emplace changes nothing, so the first icon wins.
                // Icons named by text are left out, as group entries refer to icons by number.
                model.firstIcon_.emplace(resource.name.id, model.icons.size());
            }
            model.icons.push_back({&resource, readable
                                                  ? DecodeIconImage(resource.data, resource.size)
                                                  : IconImageInfo()});
            break;
        case kRtGroupIcon: {
            IconGroupItem group{&resource, false, 0};
            group.decoded = readable && LocateIconGroup(resource.data, resource.size, group.count);
            model.iconGroups.push_back(group);
            break;
        }
        default:
            break;
        }
    }
    model.signature = SignatureOf(image, file);
    model.tag = TagOf(file, tagField, model.tagText);
    return model;
}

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

std::string ShownSentence(std::string_view sentence) {
    bool cut = false;
    const std::string_view shown = FirstBytes(sentence, kMaxSentenceShown, cut);
    // The mark is added after cutting, so a cut sentence is longer than the part kept by the
    // length of kCutMark.
    return cut ? std::string(shown) + std::string(kCutMark) : std::string(shown);
}

const char* KindName(PeKind kind) {
    return kind == PeKind::Pe32Plus ? "PE32+" : "PE32";
}

} // namespace stubtool
