// stubtool inspect FILE [--check]: reports what a built stub carries without running it,
// and with --check names every rule of a stub that the file breaks.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/stubtool/commands.h"
#include "tools/stubtool/file_io.h"
#include "tools/stubtool/inspect_check.h"
#include "tools/stubtool/inspect_pe.h"
#include "tools/stubtool/inspect_report.h"
#include "tools/stubtool/tag_writer.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

int Usage() {
    std::fprintf(stderr,
                 "usage: stubtool inspect FILE [--check]\n"
                 "  Reports the PE kind, machine and subsystem of FILE, its resources, the\n"
                 "  payload records, the report strings, the manifest, the icon images, the\n"
                 "  signature and the installer tag. With --check, prints each rule of a stub\n"
                 "  that FILE breaks, one a line, and exits 1 unless it breaks none.\n");
    return kExitUsage;
}

// The scan starts at index 0, so argv must begin with the command's own arguments. The flag may
// stand before or after the file name and may be repeated; a second word that is not the flag
// makes the whole call fail. `check` is only ever set to true, so the caller must start it at
// false.
bool ParseArguments(int argc, char** argv, std::string& path, bool& check) {
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--check") == 0) {
            check = true;
        } else if (path.empty()) {
            path = argv[i];
        } else {
            return false;
        }
    }
    return !path.empty();
}

// Violations and the verdict both go to stdout, one a line with the verdict last, and the exit
// status repeats the verdict for scripts.
int Check(const PeImage& image) {
    const std::vector<std::string> violations = CheckStub(image);
    for (const std::string& violation : violations) {
        std::printf("violation: %s\n", violation.c_str());
    }
    std::printf("check: %s\n", violations.empty() ? "ok" : "failed");
    return violations.empty() ? 0 : kExitFailure;
}

} // namespace

int RunInspectCommand(int argc, char** argv) {
    std::string path;
    bool check = false;
    if (!ParseArguments(argc, argv, path, check)) {
        return Usage();
    }
    std::vector<uint8_t> bytes;
    std::string reason;
    if (!ReadWholeFile(path, bytes, reason)) {
        std::fprintf(stderr, "stubtool inspect: cannot read %s: %s\n", path.c_str(),
                     reason.c_str());
        return kExitFailure;
    }
    // The view and the resources read through it point into `bytes`, which must stay alive and
    // unchanged until the report is composed.
    const ImageView file{bytes.data(), bytes.size()};
    PeImage image;
    std::string error;
    // This fails only for broken headers. Damage inside the resource directory still returns true
    // and is listed in image.problems.
    if (!ReadPeImage(file, image, error)) {
        std::fprintf(stderr, "stubtool inspect: %s is not a PE32 or PE32+ image: %s\n",
                     path.c_str(), error.c_str());
        return kExitFailure;
    }
    if (check) {
        return Check(image);
    }
    std::printf("file:       %s (%zu bytes)\n", path.c_str(), bytes.size());
    // Written with fputs because the report carries text from the file, in which a percent sign
    // must not act as a format.
    std::fputs(ComposeReport(image, file, ReaderFieldFor(file)).c_str(), stdout);
    return 0;
}
