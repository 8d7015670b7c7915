#pragma once
// The stub's manifest rule: an XML document in UTF-8 whose root, assembly in the asm.v1
// namespace with manifestVersion 1.0, holds exactly the Common Controls 6 dependency with
// its published identity and the asInvoker execution level without uiAccess, and nothing
// else, not even an identity of its own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace stubtool {

// One sentence per way the manifest's bytes break the rule; empty when they keep it.
std::vector<std::string> CheckManifestText(const uint8_t* data, size_t size);

} // namespace stubtool
