#pragma once
// Which tags the server gives out: those `stubtool tag set` writes (no space, double quote
// or NUL; short enough for every command line of the stub), no longer than the vendor's
// limit and, when the vendor sets one, matching the vendor's pattern.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "server/core/download.h"

namespace re2 {
class RE2;
}

namespace serve {

constexpr size_t kDefaultLongestTag = 1024;

class TagPolicy final : public TagRules {
  public:
    TagPolicy();
    ~TagPolicy() override;
    TagPolicy(TagPolicy&&) noexcept;
    TagPolicy& operator=(TagPolicy&&) noexcept;

    // Refused, with the reason, when the limit is above what the stub can carry.
    pe::Status SetLongest(size_t longest);
    // The whole tag must match; RE2's syntax, which runs in time linear in the tag whatever
    // the pattern. Refused, with the reason, when the pattern does not compile.
    pe::Status SetPattern(const std::string& pattern);

    size_t Longest() const { return longest_; }

    // Fine when the tag may be served; otherwise why not, in one line.
    pe::Status Check(std::string_view tag) const override;

  private:
    size_t longest_ = kDefaultLongestTag;
    std::unique_ptr<re2::RE2> pattern_;
};

} // namespace serve
