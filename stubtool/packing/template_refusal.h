#pragma once
// Why `stubtool build` refuses a template, each with the line it prints behind
// "stubtool build: ". The table of docs/building.md lists the same lines; a test holds the
// two together.
#include <string>

namespace stubtool {

enum class TemplateRefusal {
    NotPeImage,
    Signed,
    NotEditable, // what the editable image refuses: bytes outside the sections, and others
    NotAlignable,
    UnreadableResources,
    HoldsRecords,
    NoResourceSection,
    SectionBehindResources,
    DirectoryInResources,
    UnsoundResult, // a rule of the loader's the result would break
};

struct TemplateRefusalLine {
    TemplateRefusal refusal;
    const char* line;
    // The word of `line` that stands for what this template gives: a name, a number or the
    // reason of the layer below; null when the line is always the same.
    const char* placeholder;
};

inline constexpr TemplateRefusalLine kTemplateRefusalLines[] = {
    {TemplateRefusal::NotPeImage, "the template is not a PE32 or PE32+ image: REASON", "REASON"},
    {TemplateRefusal::Signed,
     "the template is signed; attach the payload to the unsigned template, then sign the stub",
     nullptr},
    {TemplateRefusal::NotEditable, "the template REASON", "REASON"},
    {TemplateRefusal::NotAlignable, "cannot use the template: REASON", "REASON"},
    {TemplateRefusal::UnreadableResources, "the template's resource directory cannot be read whole",
     nullptr},
    {TemplateRefusal::HoldsRecords, "the template holds payload records already", nullptr},
    {TemplateRefusal::NoResourceSection,
     "the template has no resource section that starts with its resource directory", nullptr},
    {TemplateRefusal::SectionBehindResources,
     "the template has the section \"NAME\" behind its resources; only the relocations may "
     "follow them",
     "NAME"},
    {TemplateRefusal::DirectoryInResources,
     "data directory N of the template points into its resource section", "N"},
    {TemplateRefusal::UnsoundResult, "the stub would not be a sound image: REASON", "REASON"},
};

// The line of `refusal`, `detail` standing where its placeholder is.
inline std::string TemplateRefusalText(TemplateRefusal refusal, const std::string& detail = "") {
    for (const TemplateRefusalLine& entry : kTemplateRefusalLines) {
        if (entry.refusal != refusal) {
            continue;
        }
        std::string text = entry.line;
        if (entry.placeholder != nullptr) {
            const std::string placeholder = entry.placeholder;
            text.replace(text.find(placeholder), placeholder.size(), detail);
        }
        return text;
    }
    return "";
}

} // namespace stubtool
