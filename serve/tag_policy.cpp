/*
 * Decides whether a tag may be served: text rules first, then length, then the pattern if one is
 * set, with the first failure as the answer.
 */
#include "serve/tag_policy.h"

#include <string>
#include <utility>

#include "pe/pe_tag_plan.h"
#include "stub/tag/tag_rules.h"

namespace serve {

// A refused limit leaves the previous one in force; a limit equal to kLongestDeliverableTag is
// still accepted.
pe::Status TagPolicy::SetLongest(size_t longest) {
    if (longest > kLongestDeliverableTag) {
        return pe::Status::Fail("a tag can hold at most " + std::to_string(kLongestDeliverableTag) +
                                " bytes");
    }
    longest_ = longest;
    return pe::Status::Ok();
}

void TagPolicy::SetPattern(std::unique_ptr<const TagPattern> pattern) {
    pattern_ = std::move(pattern);
}

pe::Status TagPolicy::Check(std::string_view tag) const {
    pe::Status text = pe::CheckTagText(tag);
    if (!text) {
        return text;
    }
    if (tag.size() > longest_) {
        return pe::Status::Fail(pe::Fault::TooLong,
                                "the tag is longer than " + std::to_string(longest_) + " bytes");
    }
    // Without a pattern the pointer is null and the length check is the last one.
    if (pattern_ && !pattern_->FullMatch(tag)) {
        return pe::Status::Fail("the tag does not match the pattern this server requires");
    }
    return pe::Status::Ok();
}

} // namespace serve
