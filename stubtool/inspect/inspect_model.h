#pragma once
// What one PE file holds, decoded once for the text report, the JSON report and the check:
// the resource types with their languages and names, the payload records, the string
// blocks, the manifests, the icon images and groups, the signature and the tag. The model
// points into the PeImage and the file bytes it was made from; both must outlive it.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "stub/payload/payload_record.h"
#include "stub/tag/tag_parser.h"
#include "stubtool/inspect/inspect_pe.h"
#include "stubtool/inspect/inspect_resources.h"

namespace stubtool {

// How much the reports say about a file, whatever it holds, so that their size is bounded:
// a hostile file can list tens of thousands of entries that share one long name.
// Lists of facts (resources, payload, strings, icon images) show this many entries at most.
constexpr size_t kMaxListed = 256;
// Problems and violations can repeat once per resource: this many sentences each, each
// cut to this many bytes (they name resources and texts, which are cut shorter already).
constexpr size_t kMaxSentences = 32;
constexpr size_t kMaxSentenceShown = 2048;
// The resources section of the text report joins this many runs of names at most.
constexpr size_t kMaxNameRuns = 64;
// Manifests and icon groups are shown as blocks of lines: this many of each.
constexpr size_t kMaxBlocks = 4;
// A manifest's text is shown up to this many bytes.
constexpr size_t kMaxManifestShown = 8192;

// A resource type and, in the order the file first gives them, its languages, each with
// the names of that type in that language in file order.
struct LanguageNames {
    const ResourceKey* language = nullptr;
    std::vector<const ResourceKey*> names;
};
struct TypeSummary {
    const ResourceKey* type = nullptr;
    std::vector<LanguageNames> languages;
};

enum class PayloadKind { Unreadable, NotARecord, Damaged, Record };
struct PayloadItem {
    const Resource* resource = nullptr;
    PayloadKind kind = PayloadKind::Unreadable;
    PayloadRecord record; // for a Record
};

// An RT_STRING resource; `decoded` when its bytes are there and hold 16 whole strings.
struct StringBlockItem {
    const Resource* resource = nullptr;
    bool decoded = false;
    StringBlockLayout layout;

    // String `index`, or its first `limit` units; empty when the block did not decode.
    std::u16string Text(size_t index, size_t limit = SIZE_MAX) const;
};

// An RT_MANIFEST resource and its text without a UTF-8 byte order mark (when readable).
struct ManifestItem {
    const Resource* resource = nullptr;
    std::string_view text;
};

// An RT_ICON resource and what its header says (when readable).
struct IconItem {
    const Resource* resource = nullptr;
    IconImageInfo info;
};

// An RT_GROUP_ICON resource; `decoded` when it is an icon group whose entries fit it.
struct IconGroupItem {
    const Resource* resource = nullptr;
    bool decoded = false;
    size_t count = 0;

    IconGroupEntry Entry(size_t index) const;
};

enum class SignatureState { None, Present, Broken };

// The tag as the stub built for this kind of image reads it (`text`, up to its first NUL),
// one the stub ignores (a blank or a double quote in it, or a length of 65535), or none.
enum class TagState { None, Present, Ignored };

struct InspectModel {
    const PeImage* image = nullptr;
    size_t fileSize = 0;
    std::vector<TypeSummary> types;
    std::vector<PayloadItem> payload;
    std::vector<StringBlockItem> stringBlocks;
    std::vector<ManifestItem> manifests;
    std::vector<IconItem> icons;
    std::vector<IconGroupItem> iconGroups;
    SignatureState signature = SignatureState::None;
    TagState tag = TagState::None;
    std::string tagText;

    // The first RT_ICON of this ID, as the loader would take it; null if there is none.
    const IconItem* FindIcon(uint16_t id) const;

  private:
    friend InspectModel ModelOf(const PeImage&, ImageView, CertificateField);
    std::map<uint16_t, size_t> firstIcon_;
};

// `image` is what ReadPeImage read from `file`; `tagField` is where the stub built for this
// kind of image looks for the certificate table.
InspectModel ModelOf(const PeImage& image, ImageView file, CertificateField tagField);

// "Intel 386", "Windows GUI": the names the reports give; "unknown" or "other" for the rest.
const char* MachineName(uint16_t machine);
const char* SubsystemName(uint16_t subsystem);

// "PE32" or "PE32+".
const char* KindName(PeKind kind);

// A problem or violation as the reports give it: cut to kMaxSentenceShown bytes.
std::string ShownSentence(std::string_view sentence);

// How many of `count` entries a list shows when it shows at most `limit`.
inline size_t Shown(size_t count, size_t limit) {
    return count < limit ? count : limit;
}

} // namespace stubtool
