// The POSIX side of MappedInput: mmap of the whole file, private and read-only. A file that
// shrinks while it is mapped (rewritten in place by cp while it is inspected) makes a read
// of its lost pages fault with SIGBUS; the handler ends the run with a message and exit
// code 1, removing any new output file first, instead of a crash.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "stubtool/platform/input_file.h"
#include "stubtool/platform/mapped_input.h"
#include "stubtool/platform/output_file.h"

namespace stubtool {

namespace {

// The live mapping the handler speaks for: stubtool holds one at a time.
constexpr size_t kShownPathBytes = 1024;
char g_shownPath[kShownPathBytes];
std::atomic<const uint8_t*> g_mappedBegin{nullptr};
std::atomic<size_t> g_mappedSize{0};

void WriteText(const char* text) {
    const ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

extern "C" void ReportShrunkFile(int, siginfo_t* info, void*) {
    const auto* address = static_cast<const uint8_t*>(info->si_addr);
    const uint8_t* begin = g_mappedBegin.load();
    if (begin == nullptr || address < begin || address >= begin + g_mappedSize.load()) {
        // Not our mapping: the fault is what it is. Returning retries the access, which
        // faults again, now with the default action.
        signal(SIGBUS, SIG_DFL);
        return;
    }
    RemoveLiveOutputFiles();
    WriteText("stubtool: cannot read ");
    WriteText(g_shownPath);
    WriteText(": the file changed while it was read\n");
    _exit(1);
}

void WatchMapping(const std::filesystem::path& path, ImageView view) {
    std::strncpy(g_shownPath, path.c_str(), kShownPathBytes - 1);
    g_mappedSize = view.size;
    g_mappedBegin = view.data;
    struct sigaction action {};
    action.sa_sigaction = ReportShrunkFile;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, nullptr);
}

void UnwatchMapping(ImageView view) {
    const uint8_t* expected = view.data;
    g_mappedBegin.compare_exchange_strong(expected, nullptr);
}

pe::Status MapDescriptor(int descriptor, uint64_t size, ImageView& view) {
    if (size > SIZE_MAX) {
        return pe::Status::Fail(std::strerror(EFBIG));
    }
    if (size == 0) {
        return pe::Status::Ok();
    }
    void* mapped = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, descriptor, 0);
    if (mapped == MAP_FAILED) {
        return pe::Status::Fail(std::strerror(errno));
    }
    view = ImageView{static_cast<const uint8_t*>(mapped), static_cast<size_t>(size)};
    return pe::Status::Ok();
}

} // namespace

MappedInput::~MappedInput() {
    if (view_.data != nullptr) {
        UnwatchMapping(view_);
        munmap(const_cast<uint8_t*>(view_.data), view_.size);
    }
}

// Opened as every input is, so that only a regular file is mapped; the mapping outlives the
// descriptor.
pe::Status MappedInput::Open(const std::filesystem::path& path) {
    InputFile file;
    pe::Status mapped = file.Open(path);
    if (!mapped) {
        return mapped;
    }
    mapped = MapDescriptor(static_cast<int>(file.Handle()), file.Size(), view_);
    if (!mapped) {
        return mapped;
    }
    if (view_.data != nullptr) {
        WatchMapping(path, view_);
    }
    return pe::Status::Ok();
}

} // namespace stubtool
