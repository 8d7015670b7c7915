/*
 * Checks a tag text, plans the edit of a signed image and, for images held in memory, carries the
 * plan out; it also reads tags back and words the refusals. Setting and removing share one path:
 * PlanEdit reads the signed layout and makes the plan, and EditInMemory applies it to a new
 * buffer. PlanSetTag and PlanRemoveTag stop at the plan, so a caller with another kind of byte
 * source can apply it itself. Text is checked before the image is looked at, so a bad text is
 * reported even when the image would be refused too.
 */
#include "tools/stubtool/tagging/tag_writer.h"

#include <memory>
#include <utility>

#include "tools/stubtool/tagging/reader_field.h"

// Both limits are computed from the program names and the fixed parts of the command lines, so
// changing one of those can stop the build here until the number and the README are brought into
// line.
static_assert(kLongestDeliverableTag == 32246, "the README states it");
static_assert(kLongestTagForOlderShells == 1527, "the README states it");

namespace {

// Any text the tag format holds and the stub reads whole.
TagRefusal CheckTagFormat(std::string_view text) {
    // Length comes first, so a text that is both too long and holds a forbidden character is
    // reported as TooLong.
    if (text.size() > kMaxTagLength) {
        return TagRefusal::TooLong;
    }
    for (char c : text) {
        // NUL has its own test because reading stops at the first one: "ab\0cd" would come back as
        // "ab".
        if (c == '\0' || IsForbiddenTagChar(c)) {
            return TagRefusal::ForbiddenCharacter;
        }
    }
    return TagRefusal::None;
}

// The plan of a tag `text`, or of the image without a tag when there is none.
TagRefusal PlanEdit(const pe::ByteSource& source, const std::string_view* text,
                    pe::EditPlan& plan) {
    pe::SignedLayout layout;
    const TagRefusal refusal = pe::ReadSignedLayout(source, layout);
    if (refusal != TagRefusal::None) {
        return refusal;
    }
    // Only a null pointer means removal; an empty text still goes to PlanTag as a tag.
    if (text == nullptr) {
        plan = pe::PlanTagRemoval(layout);
        return TagRefusal::None;
    }
    return pe::PlanTag(layout, *text, plan);
}

// Applies a plan to the image held in memory, in its place.
TagRefusal EditInMemory(std::vector<uint8_t>& image, const std::string_view* text) {
    const pe::MemorySource source(ImageView{image.data(), image.size()});
    pe::EditPlan plan;
    const TagRefusal refusal = PlanEdit(source, text, plan);
    if (refusal != TagRefusal::None) {
        return refusal;
    }
    // `source` views the bytes of `image`, so the result needs a buffer of its own, and `image` is
    // replaced only once the whole plan has been applied.
    std::vector<uint8_t> edited;
    if (!pe::ApplyPlan(plan, source, edited)) {
        return TagRefusal::Unreadable;
    }
    image = std::move(edited);
    return TagRefusal::None;
}

} // namespace

std::string DescribeRefusal(TagRefusal refusal) {

    switch (refusal) {
    case TagRefusal::None:
        return "no refusal";
    case TagRefusal::NotPeImage:
        return "the file is not a PE32 or PE32+ image";
    case TagRefusal::Unreadable:
        return "the file could not be read whole";
    case TagRefusal::Unsigned:
        return "the file is not signed: it has no certificate table to carry a tag";
    case TagRefusal::TableNotLast:
        return "the certificate table is not the last thing in the file";
    case TagRefusal::TableOverlaps:
        return "the certificate table starts within the headers or a section's data";
    case TagRefusal::BadCertificate:
        return "the certificate table is not a single entry holding the whole signature";
    case TagRefusal::DerHeader:
        return "the signature does not start with the DER header 0x30 0x82";
    case TagRefusal::OverlappingTag:
        return "the signature's length L has L mod 8 = 5, so a tag would overlap the "
               "signature's last byte; sign the file again with a different length (for "
               "instance another description)";
    case TagRefusal::ForbiddenCharacter:
        return "the tag holds a space, a double quote or a NUL byte, which the stub would "
               "refuse";
    case TagRefusal::TooLong:
        return "the tag is longer than " + std::to_string(kMaxTagLength) + " bytes";
    case TagRefusal::TooLongForCommandLine:
        return "the tag is longer than " + std::to_string(kLongestDeliverableTag) +
               " bytes: with the longest working directory the stub can use, the updater "
               "program's command line would pass the " +
               std::to_string(kProcessCommandLineLimit) +
               " characters that Windows gives a process";
    }
    // Reached only by a value that no case names, such as an enumerator added without a sentence
    // here.
    return "unknown refusal";
}

TagRefusal CheckTagText(std::string_view text) {
    // A text of 32247 bytes is refused here whatever it holds; one of 32246 goes on to the format
    // check.
    if (text.size() > kLongestDeliverableTag) {
        return TagRefusal::TooLongForCommandLine;
    }
    return CheckTagFormat(text);
}

bool ReadTag(const std::vector<uint8_t>& image, std::string& text) {
    return ReadTag(ImageView{image.data(), image.size()}, text);
}

bool ReadTag(ImageView image, std::string& text) {
    // The array that ReadTagText returns is owned here and freed with delete[] on both paths.
    std::unique_ptr<char[]> found(ReadTagText(image, ReaderFieldFor(image)));
    if (!found) {
        return false;
    }
    // Copies up to the terminating NUL; when no tag is found, `text` keeps its old value.
    text = found.get();
    return true;
}

TagRefusal PlanSetTag(const pe::ByteSource& source, std::string_view text, pe::EditPlan& plan) {
    const TagRefusal textRefusal = CheckTagText(text);
    return textRefusal != TagRefusal::None ? textRefusal : PlanEdit(source, &text, plan);
}

TagRefusal PlanRemoveTag(const pe::ByteSource& source, pe::EditPlan& plan) {
    return PlanEdit(source, nullptr, plan);
}

TagRefusal SetTag(std::vector<uint8_t>& image, std::string_view text) {
    const TagRefusal textRefusal = CheckTagText(text);
    return textRefusal != TagRefusal::None ? textRefusal : EditInMemory(image, &text);
}

TagRefusal PutTag(std::vector<uint8_t>& image, std::string_view text) {
    // Unlike SetTag, this skips the command-line limit, so kMaxTagLength is the only bound on
    // length.
    const TagRefusal textRefusal = CheckTagFormat(text);
    return textRefusal != TagRefusal::None ? textRefusal : EditInMemory(image, &text);
}

TagRefusal RemoveTag(std::vector<uint8_t>& image) {
    return EditInMemory(image, nullptr);
}
