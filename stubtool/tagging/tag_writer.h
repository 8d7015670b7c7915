#pragma once
// Puts an installer tag into a signed PE32 or PE32+ image held in memory, replaces or
// removes it. The tag goes into the signature's own certificate entry, which the
// Authenticode hash leaves out, so the image stays well formed and validly signed.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pe/outcome.h"
#include "pe/pe_certificates.h"
#include "pe/pe_tag_plan.h"
#include "stub/tag/tag_parser.h"
#include "stub/tag/tag_rules.h"

namespace stubtool {

// The plans of `tag set` and `tag remove` for the signed image `source`, for a writer that
// streams them: the text is checked as SetTag checks it.
pe::Status PlanSetTag(const pe::ByteSource& source, std::string_view text, pe::EditPlan& plan);
pe::Status PlanRemoveTag(const pe::ByteSource& source, pe::EditPlan& plan);

// The tag as the stub built for this kind of image would read it, up to its first NUL.
// False when it would find none.
bool ReadTag(const std::vector<uint8_t>& image, std::string& text);
bool ReadTag(ImageView image, std::string& text);

// Writes "Otag", the big-endian length and `text` where the reader looks, replacing any
// tag that was there. The image is unchanged when refused.
pe::Status SetTag(std::vector<uint8_t>& image, std::string_view text);

// SetTag without its limit for the command lines: any text the tag format holds. For tests
// of how the stub treats a tag that SetTag refuses.
pe::Status PutTag(std::vector<uint8_t>& image, std::string_view text);

// Cuts the certificate entry back to the signature and its padding. An untagged image
// stays as it is.
pe::Status RemoveTag(std::vector<uint8_t>& image);

} // namespace stubtool
