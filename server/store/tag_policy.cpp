#include "server/store/tag_policy.h"

#include <re2/re2.h>

#include "pe/pe_tag_plan.h"
#include "stub/tag/tag_rules.h"

namespace serve {

TagPolicy::TagPolicy() = default;
TagPolicy::~TagPolicy() = default;
TagPolicy::TagPolicy(TagPolicy&&) noexcept = default;
TagPolicy& TagPolicy::operator=(TagPolicy&&) noexcept = default;

bool TagPolicy::SetLongest(size_t longest, std::string& error) {
    if (longest > kLongestDeliverableTag) {
        error = "a tag can hold at most " + std::to_string(kLongestDeliverableTag) + " bytes";
        return false;
    }
    longest_ = longest;
    return true;
}

bool TagPolicy::SetPattern(const std::string& pattern, std::string& error) {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_encoding(RE2::Options::EncodingLatin1); // a tag is bytes, not UTF-8 text
    auto compiled = std::make_unique<RE2>(pattern, options);
    if (!compiled->ok()) {
        error = "the tag pattern does not compile: " + compiled->error();
        return false;
    }
    pattern_ = std::move(compiled);
    return true;
}

std::string TagPolicy::Refuse(std::string_view tag) const {
    const TagRefusal refusal = CheckTagText(tag);
    if (refusal != TagRefusal::None) {
        return DescribeRefusal(refusal);
    }
    if (tag.size() > longest_) {
        return "the tag is longer than " + std::to_string(longest_) + " bytes";
    }
    if (pattern_ && !RE2::FullMatch(re2::StringPiece(tag.data(), tag.size()), *pattern_)) {
        return "the tag does not match the pattern this server requires";
    }
    return {};
}

} // namespace serve
