#pragma once
// stubtool as the entry points see it: the arguments in UTF-8, the exit code returned.
#include <filesystem>
#include <initializer_list>

#include "stubtool/packing/pack.h"

namespace stubtool {

int RunStubtool(int argc, char** argv);

// The exit codes of every subcommand besides 0: a refusal or failure, and bad arguments.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// An option of one command that names a file or directory, and where its value goes.
struct PathOption {
    const char* name;
    std::filesystem::path* value;
};

// The command line of pack and build, every option with one value: the payload list's
// options (--list, --search, which may repeat and keeps its order, and --name-code-page),
// --depfile and the command's own `paths`. False, for the usage, on an option with no value
// or none of these, a code page that is not supported, or no --list or --search; the
// command checks that its own options were given.
bool ParsePayloadCommandArguments(int argc, char** argv, PayloadListOptions& list,
                                  std::filesystem::path& depfile,
                                  std::initializer_list<PathOption> paths);

// Each subcommand of stubtool: given the arguments after its name, returns the exit code.
int RunPackCommand(int argc, char** argv);
int RunTagCommand(int argc, char** argv);
int RunInspectCommand(int argc, char** argv);
int RunAlignCommand(int argc, char** argv);
int RunBuildCommand(int argc, char** argv);

} // namespace stubtool
