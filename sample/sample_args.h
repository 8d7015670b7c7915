#pragma once
// The command lines the sample setup and updater programs accept, parsed exactly as the
// bootstrap stub writes them. Pure logic: no Windows calls.
#include <cstdint>

#include "sample/text_view.h"

// "-install ", "-install -extra \"TAG\"" or "-install -silent  " followed by free text.
struct SetupArgs {
    bool silent = false;
    bool hasTag = false;
    TextView tag;
    // Silent mode: everything after "-install -silent  ", passed on by the stub unchanged.
    TextView tail;
};

enum class UpdaterAction { Trampoline, Call };

// "-trampoline -t \"DIR\"" with an optional " -extra \"TAG\"", or
// "-call -extra error=N" and "-call -extra \"error=N&TAG\"".
struct UpdaterArgs {
    UpdaterAction action = UpdaterAction::Call;
    TextView workDir;
    int32_t error = 0;
    bool hasTag = false;
    TextView tag;
};

// Each returns nullptr when the text is one of its lines and fills `args`; otherwise the
// reason, in plain ASCII, and `args` is unspecified.
const char* ParseSetupArgs(const char16_t* argumentText, SetupArgs& args);
const char* ParseUpdaterArgs(const char16_t* argumentText, UpdaterArgs& args);

// True when `path` is absolute (drive or UNC) and its last component reads "stb" and one to
// eight lower-case hexadecimal digits: the only kind of directory the updater agrees to remove.
bool NamesWorkingDirectory(TextView path);
