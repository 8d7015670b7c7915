#pragma once
// The vendor's tag pattern in RE2's syntax, which runs in time linear in the tag whatever
// the pattern.
#include <memory>
#include <string>

#include "pe/outcome.h"
#include "serve/tag_policy.h"

namespace serve {

// Refused, with the reason, when the pattern does not compile.
pe::Status CompileTagPattern(const std::string& pattern,
                             std::unique_ptr<const TagPattern>& compiled);

} // namespace serve
