#pragma once
// The inspector's report as one JSON object, for pipelines that assert on it: the facts of
// the text report under stable field names (see docs/inspecting.md). The output is ASCII: every
// other character is a \u escape. Text from the file that is not well-formed UTF-8 (a
// record's name, the tag, the manifest) has U+FFFD for each byte that is not, and beside it
// a field of the same name ending in "_hex" with its exact bytes. A list cut short (see
// inspect_model.h) is followed by a field of its name ending in "_omitted": the number of
// entries left out.
#include <string>
#include <vector>

#include "stubtool/inspect/inspect_check.h"
#include "stubtool/inspect/inspect_model.h"

namespace stubtool {

// `path` as the user gave it, UTF-8; with --check, `violations` adds "check" and
// "violations". Each problem and violation is an object: its "kind", a stable
// lower_snake_case name, and the "sentence" the text report gives.
std::string ComposeJsonReport(const InspectModel& model, const std::string& path,
                              const std::vector<Violation>* violations);

} // namespace stubtool
