#pragma once
// The inspector's report on one PE file: headers, resources, the stub's strings, manifest,
// icon and payload records, the signature and the installer tag, as lines of UTF-8 text.
// Every list and name in it is bounded (see inspect_model.h), so its size is too.
#include <string>
#include <vector>

#include "stubtool/inspect/inspect_check.h"
#include "stubtool/inspect/inspect_model.h"

namespace stubtool {

// The report's lines after the "file:" line.
std::string ComposeReport(const InspectModel& model);

// `inspect --check`: a "violation:" line for each of the first violations, "and N more
// violations" for the rest, and the verdict.
std::string ComposeCheck(const std::vector<Violation>& violations);

} // namespace stubtool
