#pragma once
// The rules a built stub must keep: exactly the string table, manifest, icon and payload
// resources, all in the neutral language, each with the content the stub and the shell
// rely on. Each broken rule gives one sentence naming what is wrong.
#include <string>
#include <vector>

#include "tools/stubtool/inspect_pe.h"

// The image's reading problems first, then one sentence per violation; empty when the
// image keeps every rule.
std::vector<std::string> CheckStub(const PeImage& image);
