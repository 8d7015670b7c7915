#pragma once
// Which tags the server gives out: those `stubtool tag set` writes (no space, double quote
// or NUL; short enough for every command line of the stub), no longer than the vendor's
// limit and, when the vendor sets one, matching the vendor's pattern.
#include <cstddef>
#include <memory>
#include <string_view>

#include "serve/download.h"

namespace serve {

constexpr size_t kDefaultLongestTag = 1024;

// A vendor's pattern a tag must match whole (RE2 natively: re2_tag_pattern.h).
class TagPattern {
  public:
    virtual ~TagPattern() = default;
    virtual bool FullMatch(std::string_view tag) const = 0;
};

class TagPolicy final : public TagRules {
  public:
    // Refused, with the reason, when the limit is above what the stub can carry.
    pe::Status SetLongest(size_t longest);
    // The whole tag must match it.
    void SetPattern(std::unique_ptr<const TagPattern> pattern);

    size_t Longest() const { return longest_; }

    // Fine when the tag may be served; otherwise why not, in one line.
    pe::Status Check(std::string_view tag) const override;

  private:
    size_t longest_ = kDefaultLongestTag;
    std::unique_ptr<const TagPattern> pattern_;
};

} // namespace serve
