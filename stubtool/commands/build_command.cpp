// stubtool build --template T --list LIST --search DIR [--search DIR ...] -o OUT
//               [--depfile FILE] [--name-code-page N]
#include <cstdio>
#include <cstring>
#include <string>

#include "stubtool/commands/commands.h"
#include "stubtool/packing/stub_build.h"

namespace {

int BuildUsage() {
    std::fprintf(stderr,
                 "usage: stubtool build --template T --list LIST --search DIR [--search DIR ...]\n"
                 "                      -o OUT [--depfile FILE] [--name-code-page N]\n"
                 "  Makes the stub OUT from the unsigned template T and the files named in\n"
                 "  LIST (the rules of `stubtool pack`): one payload record per entry,\n"
                 "  RT_RCDATA IDs from 1000 upward, in a resource section at a page multiple\n"
                 "  in the file. SOURCE_DATE_EPOCH, when set, is the time stamp of every\n"
                 "  record. --depfile writes a make-style rule naming the template, the list\n"
                 "  and every packed file. Names must be ASCII, unless the payload is made for\n"
                 "  the systems of one ANSI code page N: see `stubtool pack`.\n");
    return kExitUsage;
}

// Every option takes one value.
bool ParseBuildArguments(int argc, char** argv, BuildOptions& options) {
    if (argc % 2 != 0) {
        return false;
    }
    for (int i = 0; i < argc; i += 2) {
        switch (TakePayloadListOption(argv[i], argv[i + 1], options.list)) {
        case PayloadListOption::Taken:
            continue;
        case PayloadListOption::BadValue:
            return false;
        case PayloadListOption::Other:
            break;
        }
        const std::string option = argv[i];
        const auto value = std::filesystem::u8path(argv[i + 1]);
        if (option == "--template") {
            options.templatePath = value;
        } else if (option == "-o") {
            options.output = value;
        } else if (option == "--depfile") {
            options.depfile = value;
        } else {
            return false;
        }
    }
    return !options.templatePath.empty() && !options.list.listPath.empty() &&
           !options.list.searchDirs.empty() && !options.output.empty();
}

} // namespace

int RunBuildCommand(int argc, char** argv) {
    BuildOptions options;
    if (!ParseBuildArguments(argc, argv, options)) {
        return BuildUsage();
    }
    options.list.warn = [](const std::string& warning) {
        std::fprintf(stderr, "stubtool build: warning: %s\n", warning.c_str());
    };
    std::string error;
    if (!SourceDateEpochFromEnvironment(options.list.sourceDateEpoch, error) ||
        !BuildStub(options, error)) {
        std::fprintf(stderr, "stubtool build: %s\n", error.c_str());
        return kExitFailure;
    }
    return 0;
}
