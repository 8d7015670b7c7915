#pragma once
// The rules a built stub must keep: exactly the string table, manifest, icon and payload
// resources, all in the neutral language, each with the content the stub and the shell
// rely on. Each broken rule gives one sentence naming what is wrong.
#include <string>
#include <vector>

#include "tools/stubtool/inspect/inspect_model.h"

// Which rules apply: those of any stub, or also those of the product's own stub (the
// updater program as RT_RCDATA 1001, the setup program as 1038, 44 records in all).
enum class CheckScope { AnyStub, ProductStub };

// The image's reading problems first, then one sentence per violation; empty when the
// image keeps every rule. Names in them are cut (see inspect_text.h); their number is not.
// Payload names follow the packer's rule: ASCII, or with a `nameCodePage`, text of that ANSI
// code page (as `stubtool pack --name-code-page`).
std::vector<std::string> CheckStub(const InspectModel& model, CheckScope scope,
                                   unsigned nameCodePage = 0);
