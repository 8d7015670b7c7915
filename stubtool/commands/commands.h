#pragma once
// stubtool as the entry points see it: the arguments in UTF-8, the exit code returned.
#include "stubtool/packing/pack.h"

int RunStubtool(int argc, char** argv);

// The exit codes of every subcommand besides 0: a refusal or failure, and bad arguments.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The payload list's options that pack and build share: --list, --search (which may repeat
// and keeps its order) and --name-code-page. `option` is taken into `options`, or is none
// of them, or has a value that is no supported code page.
enum class PayloadListOption { Taken, Other, BadValue };
PayloadListOption TakePayloadListOption(const char* option, const char* value,
                                        PayloadListOptions& options);

// Each subcommand of stubtool: given the arguments after its name, returns the exit code.
int RunPackCommand(int argc, char** argv);
int RunTagCommand(int argc, char** argv);
int RunInspectCommand(int argc, char** argv);
int RunAlignCommand(int argc, char** argv);
int RunBuildCommand(int argc, char** argv);
