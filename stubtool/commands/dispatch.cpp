// stubtool's commands by name: packs payload files into records, puts an installer tag into
// a signed stub, inspects a built stub, and puts its resource section at a page boundary.
#include <cstdio>
#include <cstring>

#include "stubtool/commands/commands.h"

namespace stubtool {

namespace {

struct Command {
    const char* name;
    int (*run)(int argc, char** argv);
    const char* summary;
};

const Command kCommands[] = {
    {"build", RunBuildCommand, "make a stub from a template and a payload list"},
    {"pack", RunPackCommand, "pack payload files into records and a resource script"},
    {"tag", RunTagCommand, "show, set or remove the installer tag of a signed file"},
    {"inspect", RunInspectCommand, "report what a built stub carries; --check its rules"},
    {"align", RunAlignCommand, "put the resource section at a page boundary in the file"},
};

int Usage() {
    std::fprintf(stderr, "usage: stubtool COMMAND [ARGS...]\n\ncommands:\n");
    for (const auto& command : kCommands) {
        std::fprintf(stderr, "  %-8s %s\n", command.name, command.summary);
    }
    return 2;
}

} // namespace

int RunStubtool(int argc, char** argv) {
    if (argc < 2) {
        return Usage();
    }
    for (const auto& command : kCommands) {
        if (std::strcmp(argv[1], command.name) == 0) {
            return command.run(argc - 2, argv + 2);
        }
    }
    std::fprintf(stderr, "stubtool: unknown command '%s'\n", argv[1]);
    return Usage();
}

} // namespace stubtool
