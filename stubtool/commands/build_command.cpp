// stubtool build --template T --list LIST --search DIR [--search DIR ...] -o OUT
//               [--depfile FILE] [--name-code-page N]
#include <cstdio>
#include <string>

#include "stubtool/commands/commands.h"
#include "stubtool/packing/stub_build.h"

namespace stubtool {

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

// The shared parser fills the payload list's options and the depfile; the template and output
// paths are handed over as pointers into `options`. It does not insist on those two, so a path
// still empty afterwards counts as missing here, while --depfile may be left out.
bool ParseBuildArguments(int argc, char** argv, BuildOptions& options) {
    return ParsePayloadCommandArguments(
               argc, argv, options.list, options.depfile,
               {{"--template", &options.templatePath}, {"-o", &options.output}}) &&
           !options.templatePath.empty() && !options.output.empty();
}

} // namespace

int RunBuildCommand(int argc, char** argv) {
    BuildOptions options;
    if (!ParseBuildArguments(argc, argv, options)) {
        return BuildUsage();
    }
    // Set before BuildStub runs, which receives it inside the options; the handler only prints to
    // stderr and does not touch `built`, so it does not decide the exit code.
    options.list.warn = [](const std::string& warning) {
        std::fprintf(stderr, "stubtool build: warning: %s\n", warning.c_str());
    };
    // `built` carries the outcome of both steps: when the time stamp from the environment is
    // refused, BuildStub is skipped and the report below prints the reason and returns 1.
    pe::Status built = SourceDateEpochFromEnvironment(options.list.sourceDateEpoch);
    if (built) {
        built = BuildStub(options);
    }
    if (!built) {
        std::fprintf(stderr, "stubtool build: %s\n", built.sentence().c_str());
        return kExitFailure;
    }
    return 0;
}

} // namespace stubtool
