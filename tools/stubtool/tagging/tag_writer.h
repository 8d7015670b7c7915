#pragma once
// Puts an installer tag into a signed PE32 or PE32+ image held in memory, replaces or
// removes it. The tag goes into the signature's own certificate entry, which the
// Authenticode hash leaves out, so the image stays well formed and validly signed.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/path_limits.h"
#include "driver/argument_lines.h"
#include "driver/installation.h"
#include "tag/tag_parser.h"
#include "tools/pe/pe_certificates.h"
#include "tools/pe/pe_tag_plan.h"

namespace tag_limits {

constexpr uint32_t NameLength(const char16_t* name) {
    uint32_t length = 0;
    while (name[length] != u'\0') {
        ++length;
    }
    return length;
}

constexpr uint32_t Longest(uint32_t first, uint32_t second) {
    return first > second ? first : second;
}

// The longest working directory a program is started from: both program paths must fit.
constexpr uint32_t kLongestWorkDir =
    kMaxPathLength - 1 - Longest(NameLength(kSetupProgramName), NameLength(kUpdaterProgramName));
constexpr uint32_t kLongestSetupPath = kLongestWorkDir + 1 + NameLength(kSetupProgramName);
constexpr uint32_t kLongestUpdaterPath = kLongestWorkDir + 1 + NameLength(kUpdaterProgramName);

// The longest whole command line that a tagged line gives its program, the tag aside:
// the trampoline line, which carries the working directory as well.
constexpr uint32_t kLongestTagFreePart = Longest(
    Longest(ProcessCommandLineLength(kLongestSetupPath, kTaggedInstallLineFixed),
            ProcessCommandLineLength(kLongestUpdaterPath, kTaggedCallLineFixed)),
    ProcessCommandLineLength(kLongestUpdaterPath, kTaggedTrampolineLineFixed + kLongestWorkDir));

} // namespace tag_limits

// The longest tag whose every line reaches its program whole, wherever the stub runs:
// 32767 - (1 + 254 + 1 + 1 + 27 + 236 + 1) = 32246 bytes (a byte widens to at most one
// character).
constexpr uint32_t kLongestDeliverableTag =
    kProcessCommandLineLimit - tag_limits::kLongestTagFreePart;

// ShellExecuteEx of older Windows (XP, Vista) held a command line to about 2,048
// characters; above this tag length some line could pass that: 2048 - 521 = 1527 bytes.
constexpr uint32_t kOlderShellCommandLineLimit = 2048;
constexpr uint32_t kLongestTagForOlderShells =
    kOlderShellCommandLineLimit - tag_limits::kLongestTagFreePart;

// A sentence that tells a release engineer why the file or text was refused.
std::string DescribeRefusal(TagRefusal refusal);

// Whether the stub would read `text` whole and every line would carry it: no space, double
// quote or NUL, and at most kLongestDeliverableTag bytes.
TagRefusal CheckTagText(std::string_view text);

// The plans of `tag set` and `tag remove` for the signed image `source`, for a writer that
// streams them: the text is checked as SetTag checks it.
TagRefusal PlanSetTag(const pe::ByteSource& source, std::string_view text, pe::EditPlan& plan);
TagRefusal PlanRemoveTag(const pe::ByteSource& source, pe::EditPlan& plan);

// The tag as the stub built for this kind of image would read it, up to its first NUL.
// False when it would find none.
bool ReadTag(const std::vector<uint8_t>& image, std::string& text);
bool ReadTag(ImageView image, std::string& text);

// Writes "Otag", the big-endian length and `text` where the reader looks, replacing any
// tag that was there. The image is unchanged when refused.
TagRefusal SetTag(std::vector<uint8_t>& image, std::string_view text);

// SetTag without its limit for the command lines: any text the tag format holds. For tests
// of how the stub treats a tag that SetTag refuses.
TagRefusal PutTag(std::vector<uint8_t>& image, std::string_view text);

// Cuts the certificate entry back to the signature and its padding. An untagged image
// stays as it is.
TagRefusal RemoveTag(std::vector<uint8_t>& image);
