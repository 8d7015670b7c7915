// stubserver: serves the signed stubs of a directory, each download with the installer tag
// its URL asks for.
#include <sys/resource.h>

#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "server/http_server.h"
#include "server/server_options.h"
#include "server/stub_store.h"
#include "server/tag_policy.h"

namespace {

void Say(const std::string& line) {
    std::fprintf(stderr, "stubserver: %s\n", line.c_str());
}

int Fail(const std::string& message) {
    Say(message);
    return 1;
}

// Every connection is a descriptor: take all the descriptors the system allows.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

bool ConfigurePolicy(const serve::ServerOptions& options, serve::TagPolicy& policy,
                     std::string& error) {
    if (!policy.SetLongest(options.longestTag, error)) {
        return false;
    }
    return options.tagPattern.empty() || policy.SetPattern(options.tagPattern, error);
}

unsigned ThreadCount(const serve::ServerOptions& options) {
    if (options.threads != 0) {
        return options.threads;
    }
    const unsigned processors = std::thread::hardware_concurrency();
    return processors == 0 ? 1 : processors;
}

} // namespace

int main(int argc, char** argv) {
    serve::ServerOptions options;
    std::string error;
    if (!serve::ParseServerOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "stubserver: %s\n%s", error.c_str(), serve::ServerUsage());
        return 2;
    }
    serve::TagPolicy policy;
    if (!ConfigurePolicy(options, policy, error)) {
        return Fail(error);
    }
    FILE* logFile = options.accessLog == "-" ? stdout : std::fopen(options.accessLog.c_str(), "a");
    if (logFile == nullptr) {
        return Fail("cannot open the access log " + options.accessLog);
    }
    // A client that leaves mid-download must give an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit();

    serve::StubStore store(options.root, options.gzip ? options.packDirectory : std::string(), Say);
    if (!store.Open(error)) {
        return Fail(error);
    }
    serve::AccessLog accessLog(logFile);
    serve::ServerShared shared(options, store, policy, accessLog);
    serve::HttpServer server(shared, ThreadCount(options));
    for (const serve::ListenAddress& address : options.listen) {
        if (!server.Listen(address, error)) {
            return Fail(error);
        }
    }
    for (const std::string& url : server.Urls()) {
        Say("serving " + options.root + " at " + url);
    }
    boost::asio::signal_set signals(server.ControlContext(), SIGTERM, SIGINT);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (!ec) {
            Say("shutting down: no new connections; downloads in flight may finish");
            server.BeginShutdown();
        }
    });
    server.Run();
    // Connections cut at the deadline end with their loops, after the server: they must not
    // tell it.
    shared.SetOnDrained(nullptr);
    Say("stopped");
    return 0;
}
