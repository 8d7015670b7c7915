// stubtool pack --list LIST --search DIR [--search DIR ...] --out OUTDIR [--depfile FILE]
//              [--name-code-page N]
#include <cstdio>
#include <string>

#include "stubtool/commands/commands.h"
#include "stubtool/packing/pack.h"
#include "stubtool/platform/code_page.h"

namespace stubtool {

namespace {

int PackUsage() {
    std::fprintf(stderr,
                 "usage: stubtool pack --list LIST --search DIR [--search DIR ...] --out OUTDIR\n"
                 "                     [--depfile FILE] [--name-code-page N]\n"
                 "  Packs each file named in LIST (one name a line; blank lines and lines\n"
                 "  starting with '#' are ignored), taken from the first search directory\n"
                 "  that holds it, into OUTDIR/<ID>.rec and writes OUTDIR/payload.rc with\n"
                 "  RT_RCDATA IDs from 1000 upward. SOURCE_DATE_EPOCH, when set, is the\n"
                 "  time stamp of every record. --depfile writes a make-style rule naming\n"
                 "  the list and every packed file. Names must be ASCII, unless the payload\n"
                 "  is made for the systems of one ANSI code page N (874, 932, 936, 949, 950,\n"
                 "  1250 to 1258): --name-code-page N stores the list's UTF-8 names in the\n"
                 "  bytes of N.\n");
    return kExitUsage;
}

// Where the value of one of the command's own `paths` goes, or null when `option` is none.
std::filesystem::path* PathOf(const std::string& option, std::initializer_list<PathOption> paths) {
    // `paths` lists the options that one command adds to the shared ones, such as --out for pack.
    // TakeOption asks here last, so an entry named like a shared option would not be reached.
    for (const PathOption& path : paths) {
        if (option == path.name) {
            return path.value;
        }
    }
    return nullptr;
}

// False for an option that is none of the command's, or a code page that is not supported.
bool TakeOption(const std::string& option, const char* value, PayloadListOptions& list,
                std::filesystem::path& depfile, std::initializer_list<PathOption> paths) {
    if (option == "--list") {
        list.listPath = std::filesystem::u8path(value);
    } else if (option == "--search") {
        // Search directories add up in the order given, which is the order they are tried in. The
        // other options overwrite, so the last of a repeated one wins.
        list.searchDirs.push_back(std::filesystem::u8path(value));
    } else if (option == "--name-code-page") {
        // Parsed into a local first, so that a refused value leaves list.nameCodePage as it was.
        unsigned codePage = 0;
        if (!ParseAnsiCodePage(value, codePage)) {
            return false;
        }
        list.nameCodePage = codePage;
    } else if (option == "--depfile") {
        depfile = std::filesystem::u8path(value);
    } else if (std::filesystem::path* path = PathOf(option, paths)) {
        *path = std::filesystem::u8path(value);
    } else {
        return false;
    }
    return true;
}

bool ParsePackArguments(int argc, char** argv, PackOptions& options) {
    // The emptiness test has to follow the parser, which is what fills outDir. An `--out` with an
    // empty value is refused like a missing one.
    return ParsePayloadCommandArguments(argc, argv, options.list, options.depfile,
                                        {{"--out", &options.outDir}}) &&
           !options.outDir.empty();
}

} // namespace

// argv[0] must already be the first option, not the command's name, because the parser pairs words
// from index 0.
int RunPackCommand(int argc, char** argv) {
    PackOptions options;
    if (!ParsePackArguments(argc, argv, options)) {
        return PackUsage();
    }
    // Has to be set before PackPayload gets the options. A warning is printed and leaves the exit
    // code alone.
    options.list.warn = [](const std::string& warning) {
        std::fprintf(stderr, "stubtool pack: warning: %s\n", warning.c_str());
    };
    // A failure here skips PackPayload; both steps share one status and the one message below.
    pe::Status packed = SourceDateEpochFromEnvironment(options.list.sourceDateEpoch);
    if (packed) {
        packed = PackPayload(options);
    }
    if (!packed) {
        std::fprintf(stderr, "stubtool pack: %s\n", packed.sentence().c_str());
        return kExitFailure;
    }
    return 0;
}

bool ParsePayloadCommandArguments(int argc, char** argv, PayloadListOptions& list,
                                  std::filesystem::path& depfile,
                                  std::initializer_list<PathOption> paths) {
    // An odd count means some option lacks its value. The test also keeps argv[i + 1] in range:
    // with 5 words the last round would have i = 4 and read argv[5].
    if (argc % 2 != 0) {
        return false;
    }
    for (int i = 0; i < argc; i += 2) {
        if (!TakeOption(argv[i], argv[i + 1], list, depfile, paths)) {
            return false;
        }
    }
    // No arguments at all pass the loop untouched and are refused here, as is an empty --list
    // value.
    return !list.listPath.empty() && !list.searchDirs.empty();
}

} // namespace stubtool
