// stubtool pack --list LIST --search DIR [--search DIR ...] --out OUTDIR [--depfile FILE]
//              [--name-code-page N]
#include <cstdio>
#include <cstring>
#include <string>

#include "stubtool/commands/commands.h"
#include "stubtool/packing/pack.h"
#include "stubtool/platform/code_page.h"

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

// Every option takes one value.
bool ParsePackArguments(int argc, char** argv, PackOptions& options) {
    if (argc % 2 != 0) {
        return false;
    }
    for (int i = 0; i < argc; i += 2) {
        const char* option = argv[i];
        const char* value = argv[i + 1];
        switch (TakePayloadListOption(option, value, options.list)) {
        case PayloadListOption::Taken:
            continue;
        case PayloadListOption::BadValue:
            return false;
        case PayloadListOption::Other:
            break;
        }
        if (std::strcmp(option, "--out") == 0) {
            options.outDir = std::filesystem::u8path(value);
        } else if (std::strcmp(option, "--depfile") == 0) {
            options.depfile = std::filesystem::u8path(value);
        } else {
            return false;
        }
    }
    return !options.list.listPath.empty() && !options.list.searchDirs.empty() &&
           !options.outDir.empty();
}

} // namespace

int RunPackCommand(int argc, char** argv) {
    PackOptions options;
    if (!ParsePackArguments(argc, argv, options)) {
        return PackUsage();
    }
    options.list.warn = [](const std::string& warning) {
        std::fprintf(stderr, "stubtool pack: warning: %s\n", warning.c_str());
    };
    std::string error;
    if (!SourceDateEpochFromEnvironment(options.list.sourceDateEpoch, error) ||
        !PackPayload(options, error)) {
        std::fprintf(stderr, "stubtool pack: %s\n", error.c_str());
        return kExitFailure;
    }
    return 0;
}

PayloadListOption TakePayloadListOption(const char* option, const char* value,
                                        PayloadListOptions& options) {
    if (std::strcmp(option, "--list") == 0) {
        options.listPath = std::filesystem::u8path(value);
    } else if (std::strcmp(option, "--search") == 0) {
        options.searchDirs.push_back(std::filesystem::u8path(value));
    } else if (std::strcmp(option, "--name-code-page") == 0) {
        unsigned codePage = 0;
        if (!ParseAnsiCodePage(value, codePage)) {
            return PayloadListOption::BadValue;
        }
        options.nameCodePage = codePage;
    } else {
        return PayloadListOption::Other;
    }
    return PayloadListOption::Taken;
}
