#include "stubtool/tagging/tag_writer.h"

#include <memory>
#include <utility>

#include "stubtool/tagging/reader_field.h"

namespace {

// The plan of a tag `text`, or of the image without a tag when there is none.
TagRefusal PlanEdit(const pe::ByteSource& source, const std::string_view* text,
                    pe::EditPlan& plan) {
    pe::SignedLayout layout;
    const TagRefusal refusal = pe::ReadSignedLayout(source, layout);
    if (refusal != TagRefusal::None) {
        return refusal;
    }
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
    std::vector<uint8_t> edited;
    if (!pe::ReadSpans(plan.spans, source, edited)) {
        return TagRefusal::Unreadable;
    }
    image = std::move(edited);
    return TagRefusal::None;
}

} // namespace

bool ReadTag(const std::vector<uint8_t>& image, std::string& text) {
    return ReadTag(ImageView{image.data(), image.size()}, text);
}

bool ReadTag(ImageView image, std::string& text) {
    std::unique_ptr<char[]> found(ReadTagText(image, ReaderFieldFor(image)));
    if (!found) {
        return false;
    }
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
    const TagRefusal textRefusal = CheckTagFormat(text);
    return textRefusal != TagRefusal::None ? textRefusal : EditInMemory(image, &text);
}

TagRefusal RemoveTag(std::vector<uint8_t>& image) {
    return EditInMemory(image, nullptr);
}
