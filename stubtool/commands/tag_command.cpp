// stubtool tag: shows, sets or removes the installer tag of a signed PE32 or PE32+ file.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "stubtool/commands/commands.h"
#include "stubtool/platform/input_file.h"
#include "stubtool/platform/mapped_input.h"
#include "stubtool/platform/output_file.h"
#include "stubtool/platform/output_sink.h"
#include "stubtool/tagging/tag_writer.h"

namespace stubtool {

namespace {

struct TagArguments {
    std::string action;
    std::vector<std::string> operands; // FILE, and TEXT for set
    std::string output;
    bool inPlace = false;
};

int Usage() {
    std::fprintf(stderr, "usage: stubtool tag show FILE\n"
                         "       stubtool tag set FILE TEXT (-o OUT | --in-place)\n"
                         "       stubtool tag remove FILE (-o OUT | --in-place)\n");
    return kExitUsage;
}

int Fail(const std::string& message) {
    std::fprintf(stderr, "stubtool tag: %s\n", message.c_str());
    return kExitFailure;
}

// Only the exact words "-o" and "--in-place" are options, so a tag text may start with '-'.
bool ParseArguments(int argc, char** argv, TagArguments& arguments) {
    if (argc < 1) {
        return false;
    }
    arguments.action = argv[0];
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "-o" && i + 1 < argc && arguments.output.empty()) {
            arguments.output = argv[++i];
        } else if (word == "-o") {
            return false;
        } else if (word == "--in-place") {
            arguments.inPlace = true;
        } else {
            arguments.operands.push_back(word);
        }
    }
    return true;
}

bool IsComplete(const TagArguments& arguments) {
    const bool hasDestination = !arguments.output.empty() || arguments.inPlace;
    const bool oneDestination = arguments.output.empty() || !arguments.inPlace;
    if (arguments.action == "show") {
        return arguments.operands.size() == 1 && !hasDestination;
    }
    const size_t operandCount = arguments.action == "set" ? 2 : 1;
    return (arguments.action == "set" || arguments.action == "remove") &&
           arguments.operands.size() == operandCount && hasDestination && oneDestination;
}

// Mapped, not read: the tag sits behind the signature, and the headers say where.
int Show(const std::string& path) {
    MappedInput input;
    const pe::Status opened = input.Open(std::filesystem::u8path(path));
    if (!opened) {
        return Fail("cannot read " + path + ": " + opened.sentence());
    }
    std::string text;
    if (!ReadTag(input.View(), text)) {
        return Fail(path + " has no installer tag");
    }
    std::printf("%s\n", text.c_str());
    return 0;
}

// A tag that every line still delivers on current Windows, but that older shells refuse.
void WarnAboutOlderWindows(const std::string& text) {
    if (text.size() <= kLongestTagForOlderShells) {
        return;
    }
    std::fprintf(stderr,
                 "stubtool tag: warning: the tag is longer than %u bytes: a command line of the "
                 "stub could pass %u characters, and older Windows (XP, Vista) would refuse to "
                 "start the programs\n",
                 static_cast<unsigned>(kLongestTagForOlderShells),
                 static_cast<unsigned>(kOlderShellCommandLineLimit));
}

// The edit as a plan over the file, streamed from it into the destination: memory does not
// grow with the file.
int Edit(InputFile& input, const TagArguments& arguments) {
    const std::string& path = arguments.operands[0];
    pe::EditPlan plan;
    const pe::Status planned = arguments.action == "set"
                                   ? PlanSetTag(input, arguments.operands[1], plan)
                                   : PlanRemoveTag(input, plan);
    if (planned.fault() == pe::Fault::Unreadable) {
        return Fail("cannot read " + path + ": " + input.ReadError());
    }
    if (!planned) {
        return Fail("cannot " + arguments.action + " the tag of " + path + ": " +
                    planned.sentence());
    }
    // Either way through a new file that replaces the destination, with FILE's mode.
    const std::string& destination = arguments.inPlace ? path : arguments.output;
    OutputFile output;
    OutputFileSink sink(output);
    const pe::Status opened =
        output.Open(std::filesystem::u8path(destination), std::filesystem::u8path(path));
    if (!opened) {
        return Fail("cannot write " + destination + ": " + opened.sentence());
    }
    const pe::Status streamed = pe::StreamSpans(plan.spans, input, sink);
    if (!streamed) {
        return Fail("cannot read " + path + ": " + streamed.sentence());
    }
    input.Close();
    const pe::Status committed = output.Commit();
    if (!committed) {
        return Fail("cannot write " + destination + ": " + committed.sentence());
    }
    if (arguments.action == "set") {
        WarnAboutOlderWindows(arguments.operands[1]);
    }
    return 0;
}

} // namespace

int RunTagCommand(int argc, char** argv) {
    TagArguments arguments;
    if (!ParseArguments(argc, argv, arguments) || !IsComplete(arguments)) {
        return Usage();
    }
    const std::string& path = arguments.operands[0];
    if (arguments.action == "show") {
        return Show(path);
    }
    InputFile input;
    const pe::Status opened = input.Open(std::filesystem::u8path(path));
    if (!opened) {
        return Fail("cannot read " + path + ": " + opened.sentence());
    }
    return Edit(input, arguments);
}

} // namespace stubtool
