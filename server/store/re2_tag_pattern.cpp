/*
 * Compiles the pattern text once into an RE2 object and hands it out behind the TagPattern
 * interface, so that users of the policy see no RE2 type.
 */
#include "server/store/re2_tag_pattern.h"

#include <re2/re2.h>

#include <string_view>
#include <utility>

namespace serve {

namespace {

class Re2TagPattern final : public TagPattern {
  public:
    explicit Re2TagPattern(std::unique_ptr<RE2> re) : re_(std::move(re)) {}
    bool FullMatch(std::string_view tag) const override {
        return RE2::FullMatch(re2::StringPiece(tag.data(), tag.size()), *re_);
    }

  private:
    std::unique_ptr<RE2> re_;
};

} // namespace

pe::Status CompileTagPattern(const std::string& pattern,
                             std::unique_ptr<const TagPattern>& compiled) {
    RE2::Options options;
    // The error reaches the caller in the Status instead of RE2's own log.
    options.set_log_errors(false);
    options.set_encoding(RE2::Options::EncodingLatin1); // a tag is bytes, not UTF-8 text
    auto re = std::make_unique<RE2>(pattern, options);
    if (!re->ok()) {
        return pe::Status::Fail("the tag pattern does not compile: " + re->error());
    }
    // Reached only with a pattern that compiled; on failure `compiled` keeps its old value.
    compiled = std::make_unique<Re2TagPattern>(std::move(re));
    return pe::Status::Ok();
}

} // namespace serve
