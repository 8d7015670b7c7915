// stubtool inspect FILE [--check [--product] [--name-code-page N]] [--json]: reports what a built
// stub carries without running it, and with --check names every rule of a stub that the file
// breaks.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "pe/pe_headers.h"
#include "stubtool/commands/commands.h"
#include "stubtool/inspect/inspect_check.h"
#include "stubtool/inspect/inspect_json.h"
#include "stubtool/inspect/inspect_model.h"
#include "stubtool/inspect/inspect_pe.h"
#include "stubtool/inspect/inspect_report.h"
#include "stubtool/platform/code_page.h"
#include "stubtool/platform/input_file.h"
#include "stubtool/platform/mapped_input.h"

namespace stubtool {

namespace {

struct InspectArguments {
    std::string path;
    bool check = false;
    bool product = false;
    bool json = false;
    unsigned nameCodePage = 0; // 0: names must be ASCII
};

int Usage() {
    std::fprintf(
        stderr, "usage: stubtool inspect FILE [--check [--product] [--name-code-page N]] [--json]\n"
                "  Reports the PE kind, machine and subsystem of FILE, its resources, the\n"
                "  payload records, the report strings, the manifest, the icon images, the\n"
                "  signature and the installer tag. With --check, prints each rule of a stub\n"
                "  that FILE breaks, one a line, and exits 1 unless it breaks none; with\n"
                "  --product also the rules of the product's own stub; with --name-code-page N\n"
                "  payload names may be text of the ANSI code page N, as `stubtool pack\n"
                "  --name-code-page N` stores them. --json writes the report (and the check)\n"
                "  as one JSON object.\n");
    return kExitUsage;
}

bool ParseArguments(int argc, char** argv, InspectArguments& arguments) {
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--check") == 0) {
            arguments.check = true;
        } else if (std::strcmp(argv[i], "--product") == 0) {
            arguments.product = true;
        } else if (std::strcmp(argv[i], "--json") == 0) {
            arguments.json = true;
        } else if (std::strcmp(argv[i], "--name-code-page") == 0) {
            if (i + 1 == argc || !ParseAnsiCodePage(argv[++i], arguments.nameCodePage)) {
                return false;
            }
        } else if (arguments.path.empty()) {
            arguments.path = argv[i];
        } else {
            return false;
        }
    }
    return !arguments.path.empty() &&
           (arguments.check || (!arguments.product && arguments.nameCodePage == 0));
}

// The image, and for --check its headers as the checks take them.
pe::Status ReadImage(const InspectArguments& arguments, ImageView file, PeImage& image,
                     pe::PeHeaders& headers) {
    pe::Status read = ReadPeImage(file, image);
    if (!read || !arguments.check) {
        return read;
    }
    return pe::ReadPeHeaders(file, headers);
}

// The violations of --check; false, with a message, when the file cannot be opened. The
// checksum sums every byte, so they are read a piece at a time: summed through the mapping,
// a stub of any size would all become resident.
bool Check(const InspectArguments& arguments, const InspectModel& model,
           const pe::PeHeaders& headers, std::vector<Violation>& violations) {
    InputFile bytes;
    const pe::Status opened = bytes.Open(std::filesystem::u8path(arguments.path));
    if (!opened) {
        std::fprintf(stderr, "stubtool inspect: cannot read %s: %s\n", arguments.path.c_str(),
                     opened.sentence().c_str());
        return false;
    }
    const CheckScope scope = arguments.product ? CheckScope::ProductStub : CheckScope::AnyStub;
    const ImageFile file{headers, bytes};
    violations = CheckStub(model, scope, arguments.nameCodePage, &file);
    return true;
}

int Report(const InspectArguments& arguments, ImageView file, const PeImage& image,
           const pe::PeHeaders& headers) {
    const InspectModel model = ModelOf(image, file, ReaderFieldFor(file));
    std::vector<Violation> violations;
    if (arguments.check && !Check(arguments, model, headers, violations)) {
        return kExitFailure;
    }
    const int code = violations.empty() ? 0 : kExitFailure;
    if (arguments.json) {
        const std::string report =
            ComposeJsonReport(model, arguments.path, arguments.check ? &violations : nullptr);
        std::fputs(report.c_str(), stdout);
        return code;
    }
    if (arguments.check) {
        std::fputs(ComposeCheck(violations).c_str(), stdout);
        return code;
    }
    std::printf("file:       %s (%zu bytes)\n", arguments.path.c_str(), file.size);
    std::fputs(ComposeReport(model).c_str(), stdout);
    return 0;
}

} // namespace

int RunInspectCommand(int argc, char** argv) {
    InspectArguments arguments;
    if (!ParseArguments(argc, argv, arguments)) {
        return Usage();
    }
    // Mapped, not read: the reports look at headers and names, never at the payload's bytes.
    MappedInput input;
    const pe::Status mapped = input.Open(std::filesystem::u8path(arguments.path));
    if (!mapped) {
        std::fprintf(stderr, "stubtool inspect: cannot read %s: %s\n", arguments.path.c_str(),
                     mapped.sentence().c_str());
        return kExitFailure;
    }
    const ImageView file = input.View();
    PeImage image;
    pe::PeHeaders headers; // for --check alone
    const pe::Status read = ReadImage(arguments, file, image, headers);
    if (!read) {
        std::fprintf(stderr, "stubtool inspect: %s is not a PE32 or PE32+ image: %s\n",
                     arguments.path.c_str(), read.sentence().c_str());
        return kExitFailure;
    }
    return Report(arguments, file, image, headers);
}

} // namespace stubtool
