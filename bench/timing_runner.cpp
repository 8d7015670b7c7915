// Measures the benchmark's candidates on one payload, inside Windows. Every candidate
// unpacks the same payload into a new directory in the temporary folder and runs the
// setup program from it. Each gets one warm-up run, whose files are compared byte for
// byte with the payload; then `runs` rounds time every candidate once, in a rotating
// order, and a last round watches each one's memory. The temporary folder is emptied
// after every run and each run must leave exactly the payload's files behind. One line
// per run goes to the result file:
//
//   label  candidate  kind(warmup|time|memory)  run  seconds  exit_code  peak_private  peak_ws
//
//   bench_runner.exe --label TEXT --temp DIR --reference DIR --runs N --out FILE
//                    --candidate NAME PROGRAM ARGUMENTS [--candidate ...]
//
// The exit code is 0 when every run succeeded, 1 when a run failed its checks and 2 for
// a usage error. Benchmark tool.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/run_directory.h"
#include "bench/timed_run_win.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRunFailed = 1;
constexpr int kUsageError = 2;

struct Candidate {
    std::wstring name;
    std::wstring program;
    std::wstring commandLine;
};

struct Options {
    std::wstring label;
    fs::path temp;
    fs::path reference;
    fs::path out;
    unsigned runs = 0;
    std::vector<Candidate> candidates;
};

std::wstring ComposeCommandLine(const std::wstring& program, const std::wstring& arguments) {
    std::wstring line = L"\"" + program + L"\"";
    return arguments.empty() ? line : line + L" " + arguments;
}

// Applies the option at argv[i] and moves i past its values; false when it is unknown or
// its values are missing or bad.
bool ApplyOption(int argc, wchar_t** argv, int& i, Options& options) {
    const std::wstring option = argv[i];
    const int first = i + 1;
    const int valueCount = option == L"--candidate" ? 3 : 1;
    if (first + valueCount > argc) {
        return false;
    }
    i = first + valueCount;
    const wchar_t* value = argv[first];
    if (option == L"--label") {
        options.label = value;
    } else if (option == L"--temp") {
        options.temp = value;
    } else if (option == L"--reference") {
        options.reference = value;
    } else if (option == L"--out") {
        options.out = value;
    } else if (option == L"--runs") {
        wchar_t* end = nullptr;
        options.runs = static_cast<unsigned>(std::wcstoul(value, &end, 10));
        return *end == L'\0' && options.runs > 0;
    } else if (option == L"--candidate") {
        const std::wstring program = argv[first + 1];
        options.candidates.push_back(
            {value, program, ComposeCommandLine(program, argv[first + 2])});
    } else {
        return false;
    }
    return true;
}

bool ParseOptions(int argc, wchar_t** argv, Options& options) {
    for (int i = 1; i < argc;) {
        if (!ApplyOption(argc, argv, i, options)) {
            return false;
        }
    }
    return !options.label.empty() && !options.temp.empty() && !options.reference.empty() &&
           !options.out.empty() && options.runs > 0 && !options.candidates.empty();
}

std::string Narrow(const std::wstring& text) {
    return fs::path(text).u8string();
}

void Report(const std::string& message) {
    std::fprintf(stderr, "bench_runner: %s\n", message.c_str());
}

enum class RunKind { Warmup, Time, Memory };

const char* KindName(RunKind kind) {
    switch (kind) {
    case RunKind::Warmup:
        return "warmup";
    case RunKind::Time:
        return "time";
    case RunKind::Memory:
        return "memory";
    }
    return "";
}

class Session {
  public:
    explicit Session(const Options& options) : options_(options) {}

    bool Prepare() {
        std::error_code failure;
        fs::create_directories(options_.temp, failure);
        SetEnvironmentVariableW(L"TMP", options_.temp.c_str());
        SetEnvironmentVariableW(L"TEMP", options_.temp.c_str());
        return bench::TallyFiles(options_.reference, &payload_, &error_) &&
               bench::EmptyDirectory(options_.temp, &error_);
    }

    bool RunAll() {
        for (const Candidate& candidate : options_.candidates) {
            if (!Run(candidate, RunKind::Warmup, 0)) {
                return false;
            }
        }
        const size_t count = options_.candidates.size();
        for (unsigned round = 1; round <= options_.runs; ++round) {
            for (size_t k = 0; k < count; ++k) {
                if (!Run(options_.candidates[(round + k) % count], RunKind::Time, round)) {
                    return false;
                }
            }
        }
        for (const Candidate& candidate : options_.candidates) {
            if (!Run(candidate, RunKind::Memory, 0)) {
                return false;
            }
        }
        return true;
    }

    bool WriteResults() {
        std::ofstream out(options_.out, std::ios::binary | std::ios::trunc);
        out << rows_;
        if (!out) {
            error_ = "cannot write " + options_.out.string();
        }
        return static_cast<bool>(out);
    }

    const std::string& Error() const { return error_; }

  private:
    bool Run(const Candidate& candidate, RunKind kind, unsigned round) {
        const bench::MemoryWatch watch =
            kind == RunKind::Memory ? bench::MemoryWatch::Poll : bench::MemoryWatch::Off;
        const bench::TimedRun run =
            bench::RunTimed(candidate.program, candidate.commandLine, watch);
        const std::string name = Narrow(candidate.name);
        if (run.startError != 0 || run.exitCode != 0) {
            error_ = name + ": start error " + std::to_string(run.startError) + ", exit code " +
                     std::to_string(run.exitCode);
            return false;
        }
        if (!CheckLeftFiles(kind == RunKind::Warmup) ||
            !bench::EmptyDirectory(options_.temp, &error_)) {
            error_ = name + ": " + error_;
            return false;
        }
        AddRow(name, kind, round, run);
        std::printf("%s %-12s %-6s %2u %8.3f s\n", Narrow(options_.label).c_str(), name.c_str(),
                    KindName(kind), round, run.seconds);
        std::fflush(stdout);
        return true;
    }

    // Every run must leave exactly the payload behind; the first one is compared byte for
    // byte, the others by count and size, which costs little.
    bool CheckLeftFiles(bool verifyBytes) {
        fs::path left;
        if (!bench::FindOnlyDirectory(options_.temp, &left, &error_)) {
            return false;
        }
        if (verifyBytes) {
            return bench::SameFiles(left, options_.reference, &error_);
        }
        bench::FileTally tally;
        if (!bench::TallyFiles(left, &tally, &error_)) {
            return false;
        }
        if (tally.files != payload_.files || tally.bytes != payload_.bytes) {
            error_ = "the run left " + std::to_string(tally.files) + " files of " +
                     std::to_string(tally.bytes) + " bytes; the payload has " +
                     std::to_string(payload_.files) + " of " + std::to_string(payload_.bytes);
            return false;
        }
        return true;
    }

    void AddRow(const std::string& name, RunKind kind, unsigned round, const bench::TimedRun& run) {
        char seconds[32];
        std::snprintf(seconds, sizeof(seconds), "%.6f", run.seconds);
        const std::string privateBytes = run.memoryRead ? std::to_string(run.peakPrivateBytes) : "";
        const std::string workingSet =
            run.memoryRead ? std::to_string(run.peakWorkingSetBytes) : "";
        rows_ += Narrow(options_.label) + "\t" + name + "\t" + KindName(kind) + "\t" +
                 std::to_string(round) + "\t" + seconds + "\t" + std::to_string(run.exitCode) +
                 "\t" + privateBytes + "\t" + workingSet + "\n";
    }

    const Options& options_;
    bench::FileTally payload_;
    std::string rows_;
    std::string error_;
};

} // namespace

int wmain(int argc, wchar_t** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fputs("usage: bench_runner.exe --label TEXT --temp DIR --reference DIR --runs N "
                   "--out FILE --candidate NAME PROGRAM ARGUMENTS [--candidate ...]\n",
                   stderr);
        return kUsageError;
    }
    Session session(options);
    if (!session.Prepare() || !session.RunAll() || !session.WriteResults()) {
        Report(session.Error());
        return kRunFailed;
    }
    return 0;
}
