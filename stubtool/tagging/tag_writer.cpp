/*
 * Works out each edit as a plan of spans over the source image; setting and removing share that
 * path and differ only in whether the text pointer is null. The plan functions stop there and
 * leave the writing to their caller, while the in-memory ones also assemble the bytes and replace
 * the vector.
 */
#include "stubtool/tagging/tag_writer.h"

#include <memory>
#include <utility>

#include "stubtool/tagging/reader_field.h"

namespace stubtool {

namespace {

// The plan of a tag `text`, or of the image without a tag when there is none.
pe::Status PlanEdit(const pe::ByteSource& source, const std::string_view* text,
                    pe::EditPlan& plan) {
    pe::SignedLayout layout;
    pe::Status read = pe::ReadSignedLayout(source, layout);
    if (!read) {
        return read;
    }
    if (text == nullptr) {
        plan = pe::PlanTagRemoval(layout);
        return pe::Status::Ok();
    }
    return pe::PlanTag(layout, *text, plan);
}

// Applies a plan to the image held in memory, in its place.
pe::Status EditInMemory(std::vector<uint8_t>& image, const std::string_view* text) {
    const pe::MemorySource source(ImageView{image.data(), image.size()});
    pe::EditPlan plan;
    pe::Status edited = PlanEdit(source, text, plan);
    if (!edited) {
        return edited;
    }
    // The spans are read from `image` itself, so the result needs a second buffer; a failure
    // before the move leaves `image` untouched.
    std::vector<uint8_t> bytes;
    edited = pe::ReadSpans(plan.spans, source, bytes);
    if (!edited) {
        return edited;
    }
    image = std::move(bytes);
    return pe::Status::Ok();
}

} // namespace

bool ReadTag(const std::vector<uint8_t>& image, std::string& text) {
    return ReadTag(ImageView{image.data(), image.size()}, text);
}

bool ReadTag(ImageView image, std::string& text) {
    // The array is owned here and released with delete[]; null means no tag, and `text` then keeps
    // its old value.
    std::unique_ptr<char[]> found(ReadTagText(image, ReaderFieldFor(image)));
    if (!found) {
        return false;
    }
    text = found.get();
    return true;
}

pe::Status PlanSetTag(const pe::ByteSource& source, std::string_view text, pe::EditPlan& plan) {
    pe::Status checked = pe::CheckTagText(text);
    // The pointer is non-null even for an empty text, so that is never mistaken for a removal.
    return checked ? PlanEdit(source, &text, plan) : checked;
}

pe::Status PlanRemoveTag(const pe::ByteSource& source, pe::EditPlan& plan) {
    return PlanEdit(source, nullptr, plan);
}

pe::Status SetTag(std::vector<uint8_t>& image, std::string_view text) {
    pe::Status checked = pe::CheckTagText(text);
    return checked ? EditInMemory(image, &text) : checked;
}

pe::Status PutTag(std::vector<uint8_t>& image, std::string_view text) {
    pe::Status checked = pe::CheckTagFormat(text);
    return checked ? EditInMemory(image, &text) : checked;
}

pe::Status RemoveTag(std::vector<uint8_t>& image) {
    return EditInMemory(image, nullptr);
}

} // namespace stubtool
