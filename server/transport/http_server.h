#pragma once
// The server's network side: listeners, connections and their limits, on Boost.Beast over
// Asio. Every connection is a chain of asynchronous steps on a strand of its own, so an idle
// or slow connection holds no thread; the file's bytes go from the page cache to the socket
// with sendfile.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pe/outcome.h"
#include "serve/download.h"
#include "serve/tag_policy.h"
#include "server/store/server_options.h"
#include "server/store/stub_store.h"
#include "server/transport/connection_table.h"
#include "server/transport/load_queue.h"

namespace serve {

class Connection;

// One line per request, written whole, to a file that can be opened again when it was
// rotated.
class AccessLog {
  public:
    AccessLog() = default;
    ~AccessLog();
    AccessLog(const AccessLog&) = delete;
    AccessLog& operator=(const AccessLog&) = delete;

    // Appends to `path` ("-": standard output); refused, with the reason, when it cannot.
    pe::Status Open(const std::string& path);
    // Opens the path again, for the file a log rotation moved away; keeps writing to the
    // old file, and says why, when the new one cannot be opened.
    pe::Status Reopen();
    void Write(const std::string& line);

  private:
    std::mutex mutex_;
    std::string path_;
    FILE* file_ = nullptr;
};

// What every connection shares.
struct ServerShared {
    ServerShared(const ServerOptions& serverOptions, StubStore& stubs, const TagPolicy& tags,
                 AccessLog& accessLog)
        : options(serverOptions), settings(SettingsOf(serverOptions)), store(stubs), policy(tags),
          log(accessLog),
          table_(serverOptions.maxConnections, serverOptions.maxConnectionsPerClient) {}

    static AnswerSettings SettingsOf(const ServerOptions& options) {
        AnswerSettings settings;
        settings.cacheControl = options.cacheControl;
        settings.gzip = options.gzip;
        settings.maxHeaderFields = options.maxHeaderFields;
        return settings;
    }

    const ServerOptions& options;
    const AnswerSettings settings; // what the answers are decided by
    StubStore& store;
    const TagPolicy& policy;
    AccessLog& log;
    std::atomic<bool> draining{false};

    // The open connections, so that a shutdown can close the idle ones and the limits can
    // make room. Admit lets `connection` in, closing an idle one where a limit asks for it;
    // false when it must be refused.
    bool Admit(uint64_t id, const std::string& client,
               const std::shared_ptr<Connection>& connection);
    // See ConnectionTable.
    void SetIdle(uint64_t id);
    bool SetBusy(uint64_t id);
    void Remove(uint64_t id);
    size_t Count();
    std::vector<std::shared_ptr<Connection>> Snapshot();
    // Called, on no particular thread, when a draining server's last connection closed;
    // null when nothing is to be told (as when the server is gone).
    void SetOnDrained(std::function<void()> onDrained);

  private:
    std::function<void()> onDrained_;
    std::mutex mutex_;
    ConnectionTable table_;
    std::map<uint64_t, std::weak_ptr<Connection>> connections_;

  public:
    // Reads a stub that is new or changed, one at a time, so that no event loop waits for
    // a file to be digested and compressed. Last, so that its dropped jobs, which may hold
    // connections, are gone before the connection set is.
    LoadQueue loader;
};

// One event loop per thread, each with the connections it was given; the first also runs
// the listeners and the shutdown. A connection stays on its loop, so nothing it does waits
// for a lock or wakes another thread.
class HttpServer {
  public:
    HttpServer(ServerShared& shared, unsigned threads);

    // Binds a listener; refused, with the reason, when the address cannot be used.
    pe::Status Listen(const ListenAddress& address);
    // The addresses bound, as "http://HOST:PORT/".
    std::vector<std::string> Urls() const;

    // The loop of the listeners and the shutdown, for the signals that start it.
    boost::asio::io_context& ControlContext() { return *contexts_.front(); }

    // Accepts and serves, one thread per loop, until a shutdown has ended.
    void Run();
    // Stops accepting, closes idle connections, and lets the others finish for up to the
    // shutdown timeout; then Run returns.
    void BeginShutdown();

  private:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    void Accept(size_t listener);
    void Admit(boost::asio::ip::tcp::socket socket);
    void PruneLater();
    void EndShutdown();

    ServerShared& shared_;
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<WorkGuard> keepRunning_; // loops without connections wait for some
    size_t nextContext_ = 0;             // touched on the control loop only
    uint64_t nextConnection_ = 0;        // likewise
    std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors_;
    std::vector<std::unique_ptr<boost::asio::steady_timer>> acceptRetry_;
    std::optional<boost::asio::steady_timer> shutdownTimer_; // on the control loop
    std::optional<boost::asio::steady_timer> pruneTimer_;    // likewise
};

} // namespace serve
