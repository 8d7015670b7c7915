// Runs one program with an exact command line, read from a UTF-8 file because a command
// line given through wine's argv would be rebuilt, and reports its full 32-bit exit code
// and the message boxes it showed, each closed with OK. The report goes to the result file
// and to standard output. Test tool.
//
//   runner.exe --program PATH --cmdline-file FILE --result-file FILE
//              [--env NAME=VALUE]... [--temp DIR] [--directory DIR]
//              [--box-delay-ms N] [--timeout-ms N] [--await-descendants]
//
// --temp sets both TMP and TEMP. --await-descendants also waits, within the time limit, for
// every program that the program started, and theirs. The exit code is 0 when the report was
// written, 2 for a usage error and 3 when a file could not be read or written.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "tests/e2e/program_run_win.h"

namespace {

constexpr int kUsageError = 2;
constexpr int kFileError = 3;

struct Options {
    e2e::RunRequest request;
    std::wstring commandLineFile;
    std::wstring resultFile;
};

bool ParseMilliseconds(const wchar_t* text, DWORD* value) {
    wchar_t* end = nullptr;
    const unsigned long parsed = std::wcstoul(text, &end, 10);
    *value = static_cast<DWORD>(parsed);
    return *text >= L'0' && *text <= L'9' && *end == L'\0';
}

// Applies one option with its value; false when the option is unknown or its value bad.
bool ApplyOption(const std::wstring& option, const wchar_t* value, Options& options) {
    e2e::RunRequest& request = options.request;
    if (option == L"--program") {
        request.program = value;
    } else if (option == L"--cmdline-file") {
        options.commandLineFile = value;
    } else if (option == L"--result-file") {
        options.resultFile = value;
    } else if (option == L"--directory") {
        request.currentDirectory = value;
    } else if (option == L"--temp") {
        e2e::AddTempDirectory(request.environment, value);
    } else if (option == L"--env") {
        const wchar_t* equals = std::wcschr(value, L'=');
        if (equals == nullptr || equals == value) {
            return false;
        }
        request.environment.emplace_back(std::wstring(value, equals), equals + 1);
    } else if (option == L"--box-delay-ms") {
        return ParseMilliseconds(value, &request.boxDelayMs);
    } else if (option == L"--timeout-ms") {
        return ParseMilliseconds(value, &request.timeoutMs);
    } else {
        return false;
    }
    return true;
}

bool ParseOptions(int argc, wchar_t** argv, Options& options) {
    for (int i = 1; i < argc; i += 2) {
        if (std::wcscmp(argv[i], L"--await-descendants") == 0) {
            options.request.awaitDescendants = true;
            --i; // a flag without a value
            continue;
        }
        if (i + 1 >= argc || !ApplyOption(argv[i], argv[i + 1], options)) {
            return false;
        }
    }
    return !options.request.program.empty() && !options.commandLineFile.empty() &&
           !options.resultFile.empty();
}

// The file's text exactly, but for a UTF-8 byte-order mark: no line end is trimmed.
bool ReadCommandLine(const std::wstring& path, std::wstring* commandLine) {
    std::string bytes;
    if (!e2e::ReadFileBytes(path, &bytes)) {
        return false;
    }
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        bytes.erase(0, 3);
    }
    return e2e::FromUtf8(bytes, commandLine);
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fputs("usage: runner.exe --program PATH --cmdline-file FILE --result-file FILE "
                   "[--env NAME=VALUE]... [--temp DIR] [--directory DIR] [--box-delay-ms N] "
                   "[--timeout-ms N] [--await-descendants]\n",
                   stderr);
        return kUsageError;
    }
    if (!ReadCommandLine(options.commandLineFile, &options.request.commandLine)) {
        std::fputs("runner: cannot read the command-line file\n", stderr);
        return kFileError;
    }
    const std::string report = e2e::FormatRunResult(e2e::RunProgram(options.request));
    _setmode(_fileno(stdout), _O_BINARY);
    std::fwrite(report.data(), 1, report.size(), stdout);
    if (!e2e::WriteFileBytes(options.resultFile, report)) {
        std::fputs("runner: cannot write the result file\n", stderr);
        return kFileError;
    }
    return 0;
}
