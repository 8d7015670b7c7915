// stubserver: serves the signed stubs of a directory, each download with the installer tag
// its URL asks for.
#include <sys/resource.h>

#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "serve/tag_policy.h"
#include "server/store/re2_tag_pattern.h"
#include "server/store/server_options.h"
#include "server/store/stub_store.h"
#include "server/transport/http_server.h"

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

pe::Status ConfigurePolicy(const serve::ServerOptions& options, serve::TagPolicy& policy) {
    pe::Status configured = policy.SetLongest(options.longestTag);
    if (!configured || options.tagPattern.empty()) {
        return configured;
    }
    std::unique_ptr<const serve::TagPattern> pattern;
    configured = serve::CompileTagPattern(options.tagPattern, pattern);
    if (configured) {
        policy.SetPattern(std::move(pattern));
    }
    return configured;
}

unsigned ThreadCount(const serve::ServerOptions& options) {
    if (options.threads != 0) {
        return options.threads;
    }
    const unsigned processors = std::thread::hardware_concurrency();
    return processors == 0 ? 1 : processors;
}

// logrotate moves the log away and sends SIGHUP: the server writes to a new file at the
// same path, and goes on serving.
void ReopenOnHangup(boost::asio::signal_set& hangup, serve::AccessLog& log) {
    hangup.async_wait([&hangup, &log](const boost::system::error_code& ec, int) {
        if (ec) {
            return;
        }
        const pe::Status reopened = log.Reopen();
        Say(reopened ? "reopened the access log"
                     : reopened.sentence() + "; still writing the old one");
        ReopenOnHangup(hangup, log);
    });
}

// Listens and serves until a shutdown has ended. When it returns, every connection is gone,
// those cut at the shutdown's deadline logged with what they sent.
pe::Status Serve(const serve::ServerOptions& options, serve::StubStore& store,
                 const serve::TagPolicy& policy, serve::AccessLog& accessLog) {
    serve::ServerShared shared(options, store, policy, accessLog);
    serve::HttpServer server(shared, ThreadCount(options));
    boost::asio::signal_set hangup(server.ControlContext(), SIGHUP);
    ReopenOnHangup(hangup, accessLog);
    boost::asio::signal_set stop(server.ControlContext(), SIGTERM, SIGINT);
    stop.async_wait([&](const boost::system::error_code& ec, int) {
        if (!ec) {
            Say("shutting down: no new connections; downloads in flight may finish");
            // The wait for SIGHUP would keep the control loop running; the signal stays
            // caught, so a rotation while downloads finish does not end the process.
            hangup.cancel();
            server.BeginShutdown();
        }
    });
    for (const serve::ListenAddress& address : options.listen) {
        pe::Status listening = server.Listen(address);
        if (!listening) {
            return listening;
        }
    }
    for (const std::string& url : server.Urls()) {
        Say("serving " + options.root + " at " + url);
    }
    server.Run();
    // Connections cut at the deadline end with their loops, after the server: they must not
    // tell it.
    shared.SetOnDrained(nullptr);
    return pe::Status::Ok();
}

} // namespace

int main(int argc, char** argv) {
    serve::ServerOptions options;
    const pe::Status parsed = serve::ParseServerOptions(argc, argv, options);
    if (!parsed) {
        std::fprintf(stderr, "stubserver: %s\n%s", parsed.sentence().c_str(), serve::ServerUsage());
        return 2;
    }
    serve::TagPolicy policy;
    const pe::Status configured = ConfigurePolicy(options, policy);
    if (!configured) {
        return Fail(configured.sentence());
    }
    serve::AccessLog accessLog;
    const pe::Status logging = accessLog.Open(options.accessLog);
    if (!logging) {
        return Fail(logging.sentence());
    }
    // A client that leaves mid-download must give an error, not end the process; a log
    // rotation while the stubs load must not end it either (Serve then takes SIGHUP).
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    RaiseDescriptorLimit();

    serve::StubStore store(options.root, options.gzip ? options.packDirectory : std::string(), Say);
    const pe::Status opened = store.Open();
    if (!opened) {
        return Fail(opened.sentence());
    }
    const pe::Status served = Serve(options, store, policy, accessLog);
    if (!served) {
        return Fail(served.sentence());
    }
    Say("stopped");
    return 0;
}
