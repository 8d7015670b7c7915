/*
 * Decides whether a tag may be served by three checks in order: pe::CheckTagText, the length
 * limit, then the pattern if one is set. Each setter stores its value only once it is accepted, so
 * a refused call leaves the policy as it was.
 */
#include "server/store/tag_policy.h"

#include <re2/re2.h>

#include "pe/pe_tag_plan.h"
#include "stub/tag/tag_rules.h"

namespace serve {

// These four are defined here because destroying the pattern's unique_ptr needs RE2 as a complete
// type, and the header only declares it.
TagPolicy::TagPolicy() = default;
TagPolicy::~TagPolicy() = default;
TagPolicy::TagPolicy(TagPolicy&&) noexcept = default;
TagPolicy& TagPolicy::operator=(TagPolicy&&) noexcept = default;

pe::Status TagPolicy::SetLongest(size_t longest) {
    if (longest > kLongestDeliverableTag) {
        return pe::Status::Fail("a tag can hold at most " + std::to_string(kLongestDeliverableTag) +
                                " bytes");
    }
    longest_ = longest;
    return pe::Status::Ok();
}

pe::Status TagPolicy::SetPattern(const std::string& pattern) {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_encoding(RE2::Options::EncodingLatin1); // a tag is bytes, not UTF-8 text
    auto compiled = std::make_unique<RE2>(pattern, options);
    if (!compiled->ok()) {
        return pe::Status::Fail("the tag pattern does not compile: " + compiled->error());
    }
    pattern_ = std::move(compiled);
    return pe::Status::Ok();
}

pe::Status TagPolicy::Check(std::string_view tag) const {
    pe::Status text = pe::CheckTagText(tag);
    if (!text) {
        return text;
    }
    // The limit is inclusive: at the default of 1024, a tag of 1025 bytes is refused.
    if (tag.size() > longest_) {
        return pe::Status::Fail(pe::Fault::TooLong,
                                "the tag is longer than " + std::to_string(longest_) + " bytes");
    }
    if (pattern_ && !RE2::FullMatch(re2::StringPiece(tag.data(), tag.size()), *pattern_)) {
        return pe::Status::Fail("the tag does not match the pattern this server requires");
    }
    return pe::Status::Ok();
}

} // namespace serve
