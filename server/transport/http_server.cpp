#include "server/transport/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <utility>

#include "serve/download.h"
#include "serve/download_text.h"
#include "serve/http_date.h"

namespace serve {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A connection gives up its thread after this much of one response, so that one fast
// client cannot hold it for a whole large file while others wait.
constexpr uint64_t kBytesPerTurn = 8u << 20;
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// How often the stubs held are checked against the directory, so that a removed or replaced
// file's descriptors (and its compressed copy) are let go even when no one asks for it again.
constexpr auto kPruneInterval = std::chrono::seconds(2);

using Request = http::request<http::empty_body>;

std::string RandomBoundary() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    static const char kDigits[] = "0123456789abcdef";
    std::string boundary;
    for (int i = 0; i < 32; ++i) {
        boundary.push_back(kDigits[generator() & 15]);
    }
    return boundary;
}

std::optional<std::string> Field(const Request& request, http::field field) {
    const auto found = request.find(field);
    if (found == request.end()) {
        return std::nullopt;
    }
    return std::string(found->value());
}

// A list field given on several lines is one list, its lines joined by commas.
std::optional<std::string> ListField(const Request& request, http::field field) {
    std::optional<std::string> list;
    const auto [first, last] = request.equal_range(field);
    for (auto line = first; line != last; ++line) {
        list = list ? *list + ", " + std::string(line->value()) : std::string(line->value());
    }
    return list;
}

bool HasNonZeroContentLength(const Request& request) {
    const auto [first, last] = request.equal_range(http::field::content_length);
    for (auto line = first; line != last; ++line) {
        if (line->value().find_first_not_of('0') != beast::string_view::npos) {
            return true;
        }
    }
    return false;
}

// What decides the answer, read off the parsed request.
RequestFacts FactsOf(const Request& request) {
    RequestFacts facts;
    facts.method = std::string(request.method_string());
    facts.target = std::string(request.target());
    facts.version = request.version();
    facts.fieldCount = static_cast<size_t>(std::distance(request.begin(), request.end()));
    facts.hostFields = request.count(http::field::host);
    facts.transferEncoding = request.count(http::field::transfer_encoding) != 0;
    facts.contentLengthNonZero = HasNonZeroContentLength(request);
    ContentRequest& content = facts.content;
    content.head = request.method() == http::verb::head;
    content.range = Field(request, http::field::range);
    content.ifRange = Field(request, http::field::if_range);
    content.ifMatch = ListField(request, http::field::if_match);
    content.ifNoneMatch = ListField(request, http::field::if_none_match);
    content.ifModifiedSince = Field(request, http::field::if_modified_since);
    content.ifUnmodifiedSince = Field(request, http::field::if_unmodified_since);
    facts.acceptEncoding = ListField(request, http::field::accept_encoding);
    return facts;
}

int64_t NowMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

AccessLog::~AccessLog() {
    if (file_ != nullptr && file_ != stdout) {
        std::fclose(file_);
    }
}

pe::Status AccessLog::Open(const std::string& path) {
    path_ = path;
    return Reopen();
}

pe::Status AccessLog::Reopen() {
    if (path_ == "-") {
        file_ = stdout;
        return pe::Status::Ok();
    }
    FILE* opened = std::fopen(path_.c_str(), "a");
    if (opened == nullptr) {
        return pe::Status::Fail("cannot open the access log " + path_ + ": " +
                                std::strerror(errno));
    }
    FILE* old = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old = std::exchange(file_, opened);
    }
    if (old != nullptr) {
        std::fclose(old);
    }
    return pe::Status::Ok();
}

void AccessLog::Write(const std::string& line) {
    // Under the lock, the file cannot be swapped mid-line, and lines stay whole between threads.
    std::lock_guard<std::mutex> lock(mutex_);
    std::fprintf(file_, "%s\n", line.c_str());
    std::fflush(file_);
}

void ServerShared::SetIdle(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    table_.SetIdle(id);
}

bool ServerShared::SetBusy(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return table_.SetBusy(id);
}

void ServerShared::Remove(uint64_t id) {
    std::function<void()> notify;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        table_.Remove(id);
        connections_.erase(id);
        if (connections_.empty() && draining) {
            notify = onDrained_;
        }
    }
    if (notify) {
        notify();
    }
}

void ServerShared::SetOnDrained(std::function<void()> onDrained) {
    std::lock_guard<std::mutex> lock(mutex_);
    onDrained_ = std::move(onDrained);
}

size_t ServerShared::Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.size();
}

std::vector<std::shared_ptr<Connection>> ServerShared::Snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::shared_ptr<Connection>> open;
    for (const auto& entry : connections_) {
        if (auto connection = entry.second.lock()) {
            open.push_back(std::move(connection));
        }
    }
    return open;
}

// One client connection: read a request, answer it, and again while the client keeps the
// connection alive.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(tcp::socket socket, ServerShared& shared, uint64_t id, std::string client)
        : stream_(std::move(socket)), buffer_(BufferLimit(shared.options)),
          sendTimer_(stream_.get_executor()), shared_(shared), id_(id), client_(std::move(client)) {
    }

    ~Connection() {
        // A response cut short by the shutdown's deadline is logged with what it sent.
        if (responding_) {
            Log();
        }
        shared_.Remove(id_);
    }

    asio::any_io_executor Executor() { return stream_.get_executor(); }
    uint64_t Id() const { return id_; }

    void Start() {
        beast::error_code ignored;
        // sendfile must return rather than block when the client is slow.
        stream_.socket().native_non_blocking(true, ignored);
        // A response's pieces leave as full segments while corked (see Cork); its last
        // segment then goes at once rather than wait for the client's acknowledgement.
        stream_.socket().set_option(tcp::no_delay(true), ignored);
        ReadRequest();
    }

    // A draining server closes connections that wait for a request.
    void CloseIfIdle() {
        asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
            if (self->waiting_) {
                self->Close();
            }
        });
    }

    // The connection table chose this idle connection to make room for a new one.
    void CloseEvicted() {
        asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->Close(); });
    }

  private:
    static size_t BufferLimit(const ServerOptions& options) {
        return options.maxHeaderBytes * 2 + 4096;
    }

    void ReadRequest() {
        waiting_ = true;
        if (answered_) {
            shared_.SetIdle(id_); // a keep-alive connection, which may make room for another
        }
        parser_.emplace();
        parser_->header_limit(static_cast<uint32_t>(shared_.options.maxHeaderBytes));
        stream_.expires_after(std::chrono::seconds(shared_.options.requestSeconds));
        http::async_read(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRequest(ec); });
    }

    void OnRequest(beast::error_code ec) {
        waiting_ = false;
        if (!shared_.SetBusy(id_)) {
            Close(); // closed to make room while the request came in
            return;
        }
        stream_.expires_never();
        start_ = std::chrono::steady_clock::now();
        record_ = AccessRecord{};
        record_.unixMilliseconds = NowMilliseconds();
        record_.client = client_;
        record_.tag = "-";
        if (ec) {
            OnBadRead(ec);
            return;
        }
        keepAlive_ = parser_->get().keep_alive() && !shared_.draining;
        Answer(parser_->get());
    }

    void OnBadRead(beast::error_code ec) {
        if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
            ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
            ec == asio::error::eof) {
            Close(); // a client that left, or one too slow to finish its request
            return;
        }
        keepAlive_ = false;
        const bool tooLarge = ec == http::error::header_limit || ec == http::error::buffer_overflow;
        record_.method = "-";
        serve::Answer answer = tooLarge ? TextAnswer(431, "the request's header is too large")
                                        : TextAnswer(400, "malformed request");
        answer.headers.emplace_back("Cache-Control", "no-store");
        Send(std::move(answer));
    }

    // Decides the answer from the request and, for a download, the stub the store holds.
    void Answer(const Request& request) {
        facts_ = FactsOf(request);
        record_.method = facts_.method;
        Route route = RouteRequest(facts_, shared_.settings);
        target_ = std::move(route.target);
        if (target_.status == 0 && !route.answer) {
            record_.tag = DescribeTagForLog(target_.tag);
        }
        if (route.answer) {
            Send(std::move(*route.answer));
            return;
        }
        std::shared_ptr<const LoadedStub> stub;
        switch (shared_.store.Look(target_.name, stub)) {
        case StubStore::Presence::Loaded:
            AnswerWith(std::move(stub));
            return;
        case StubStore::Presence::Missing:
            AnswerWith(nullptr);
            return;
        case StubStore::Presence::Changed:
            LoadThenAnswer();
            return;
        }
    }

    // The file is read on the loader's thread; the answer continues on this connection's
    // loop, which meanwhile serves others.
    void LoadThenAnswer() {
        shared_.loader.Post([self = shared_from_this()] {
            std::shared_ptr<const LoadedStub> stub = self->shared_.store.Find(self->target_.name);
            asio::post(self->Executor(),
                       [self, stub = std::move(stub)] { self->AnswerWith(stub); });
        });
    }

    void AnswerWith(std::shared_ptr<const LoadedStub> stub) {
        stub_ = std::move(stub);
        Send(AnswerDownload(facts_, target_, stub_ ? &stub_->facts : nullptr, shared_.policy,
                            shared_.settings, RandomBoundary()));
    }

    // Sends an answer as it was decided: its head (with the date and whether the connection
    // stays), then its body's pieces from memory and from the file it names.
    void Send(serve::Answer answer) {
        responding_ = true;
        answered_ = true;
        record_.status = answer.status;
        record_.name = answer.logName.empty() ? "-" : answer.logName;
        keepAlive_ = keepAlive_ && !answer.close;
        header_.result(static_cast<unsigned>(answer.status));
        for (const auto& [name, value] : answer.headers) {
            header_.set(name, value);
        }
        if (answer.status != 304) {
            header_.content_length(answer.contentLength);
        }
        header_.version(11);
        header_.keep_alive(keepAlive_);
        header_.set(http::field::date, FormatHttpDate(std::time(nullptr)));
        bodyFile_ = answer.file == BodyFile::Packed ? stub_->packedFile.Get()
                    : answer.file == BodyFile::Stub ? stub_->file.Get()
                                                    : -1;
        pieces_ = std::move(answer.body);
        if (facts_.content.head) {
            pieces_.clear();
        }
        // The head goes with the body's first bytes, in one write where they are bytes.
        std::ostringstream stream;
        stream << header_.base();
        const std::string head = stream.str();
        headSize_ = head.size();
        if (pieces_.empty() || !pieces_.front().held) {
            pieces_.insert(pieces_.begin(), pe::ByteSpan::Held({}));
        }
        std::vector<uint8_t>& first = pieces_.front().bytes;
        first.insert(first.begin(), head.begin(), head.end());
        pieces_.front().length += headSize_;
        Cork(true);
        SendBody();
    }

    // Writes the pieces until they are all gone (then Finish), the socket is full (a wait
    // continues), or the turn's share is used up (a posted call continues).
    void SendBody() {
        const int socket = stream_.socket().native_handle();
        uint64_t sentThisTurn = 0;
        while (next_ < pieces_.size()) {
            if (sentThisTurn >= kBytesPerTurn) {
                asio::post(stream_.get_executor(),
                           [self = shared_from_this()] { self->SendBody(); });
                return;
            }
            pe::ByteSpan& piece = pieces_[next_];
            const ssize_t sent =
                piece.held
                    ? ::send(socket, piece.bytes.data() + (piece.bytes.size() - piece.length),
                             static_cast<size_t>(piece.length), MSG_NOSIGNAL)
                    : SendFromFile(socket, piece);
            if (sent > 0) {
                piece.offset += piece.held ? 0 : static_cast<uint64_t>(sent);
                piece.length -= static_cast<uint64_t>(sent);
                wireSent_ += static_cast<uint64_t>(sent);
                sentThisTurn += static_cast<uint64_t>(sent);
                next_ += piece.length == 0 ? 1 : 0;
            } else if (sent < 0 && errno == EINTR) {
                continue;
            } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                WaitUntilWritable();
                return;
            } else {
                // 0 from the file: it is shorter than when it was loaded; or the client left.
                Abort();
                return;
            }
        }
        Finish();
    }

    ssize_t SendFromFile(int socket, const pe::ByteSpan& piece) {
        auto offset = static_cast<off_t>(piece.offset);
        return ::sendfile(socket, bodyFile_, &offset,
                          static_cast<size_t>(std::min(piece.length, kBytesPerTurn)));
    }

    // A client that takes nothing for the send timeout is dropped.
    void WaitUntilWritable() {
        sendTimer_.expires_after(std::chrono::seconds(shared_.options.sendSeconds));
        sendTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec) {
                self->Close();
            }
        });
        stream_.socket().async_wait(tcp::socket::wait_write,
                                    [self = shared_from_this()](beast::error_code ec) {
                                        self->sendTimer_.cancel();
                                        if (ec) {
                                            self->Abort();
                                            return;
                                        }
                                        self->SendBody();
                                    });
    }

    // While corked, the head, the file's ranges and the tag's bytes are joined into full
    // segments instead of leaving as a small packet each; uncorking sends what is left.
    void Cork(bool on) {
        const int value = on ? 1 : 0;
        ::setsockopt(stream_.socket().native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
    }

    void Log() {
        responding_ = false;
        record_.bytesSent = wireSent_ > headSize_ ? wireSent_ - headSize_ : 0;
        record_.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        shared_.log.Write(ComposeAccessLine(record_));
    }

    void Finish() {
        Cork(false);
        Log();
        ResetResponse();
        if (!keepAlive_ || shared_.draining) {
            beast::error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            Close();
            return;
        }
        ReadRequest();
    }

    // The response was cut short: the client left, was too slow, or the file shrank.
    void Abort() {
        Log();
        ResetResponse();
        Close();
    }

    void ResetResponse() {
        header_ = {};
        pieces_.clear();
        wireSent_ = 0;
        headSize_ = 0;
        next_ = 0;
        stub_.reset();
        facts_ = RequestFacts{};
        target_ = DownloadTarget{};
    }

    void Close() {
        beast::error_code ignored;
        sendTimer_.cancel();
        stream_.socket().close(ignored);
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    asio::steady_timer sendTimer_;
    ServerShared& shared_;
    const uint64_t id_;
    const std::string client_;
    std::optional<http::request_parser<http::empty_body>> parser_;
    bool waiting_ = false;    // for a request
    bool answered_ = false;   // a response was begun on this connection
    bool responding_ = false; // a response was begun and not logged yet
    bool keepAlive_ = false;
    RequestFacts facts_;    // of the request being answered
    DownloadTarget target_; // the download it asks for
    std::chrono::steady_clock::time_point start_;
    AccessRecord record_;
    std::shared_ptr<const LoadedStub> stub_; // the version this response sends
    int bodyFile_ = -1;                      // its file, or its compressed copy
    http::response<http::empty_body> header_;
    std::vector<pe::ByteSpan> pieces_; // the head, then the body
    size_t next_ = 0;
    uint64_t headSize_ = 0;
    uint64_t wireSent_ = 0;
};

bool ServerShared::Admit(uint64_t id, const std::string& client,
                         const std::shared_ptr<Connection>& connection) {
    std::shared_ptr<Connection> evicted;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const ConnectionTable::Admission admission = table_.Admit(id, client);
        if (!admission.admitted) {
            return false;
        }
        connections_[id] = connection;
        const auto found =
            admission.evicted ? connections_.find(*admission.evicted) : connections_.end();
        if (found != connections_.end()) {
            evicted = found->second.lock();
        }
    }
    if (evicted) {
        evicted->CloseEvicted();
    }
    return true;
}

HttpServer::HttpServer(ServerShared& shared, unsigned threads) : shared_(shared) {
    for (unsigned i = 0; i < threads; ++i) {
        // One thread per loop: asio then takes no lock for its own bookkeeping.
        contexts_.push_back(std::make_unique<asio::io_context>(1));
        keepRunning_.push_back(asio::make_work_guard(*contexts_.back()));
    }
    shutdownTimer_.emplace(ControlContext());
    pruneTimer_.emplace(ControlContext());
}

pe::Status HttpServer::Listen(const ListenAddress& address) {
    beast::error_code ec;
    const asio::ip::address ip = asio::ip::make_address(address.host, ec);
    if (ec) {
        return pe::Status::Fail("not an IP address: " + address.host);
    }
    const tcp::endpoint endpoint(ip, address.port);
    auto acceptor = std::make_unique<tcp::acceptor>(ControlContext());
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) {
        acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec && ip.is_v6()) {
        // Each family is listened on as asked, so "[::]:P" and "0.0.0.0:P" can both be.
        acceptor->set_option(asio::ip::v6_only(true), ec);
    }
    if (!ec) {
        acceptor->bind(endpoint, ec);
    }
    if (!ec) {
        acceptor->listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        return pe::Status::Fail("cannot listen on " + endpoint.address().to_string() + " port " +
                                std::to_string(address.port) + ": " + ec.message());
    }
    acceptRetry_.push_back(std::make_unique<asio::steady_timer>(ControlContext()));
    acceptors_.push_back(std::move(acceptor));
    return pe::Status::Ok();
}

std::vector<std::string> HttpServer::Urls() const {
    std::vector<std::string> urls;
    for (const auto& acceptor : acceptors_) {
        beast::error_code ignored;
        const tcp::endpoint endpoint = acceptor->local_endpoint(ignored);
        const std::string host = endpoint.address().is_v6()
                                     ? "[" + endpoint.address().to_string() + "]"
                                     : endpoint.address().to_string();
        urls.push_back("http://" + host + ":" + std::to_string(endpoint.port()) + "/");
    }
    return urls;
}

void HttpServer::Run() {
    for (size_t i = 0; i < acceptors_.size(); ++i) {
        Accept(i);
    }
    PruneLater();
    std::vector<std::thread> workers;
    for (size_t i = 1; i < contexts_.size(); ++i) {
        workers.emplace_back([context = contexts_[i].get()] { context->run(); });
    }
    contexts_.front()->run();
    for (std::thread& worker : workers) {
        worker.join();
    }
    // A load still queued or running holds a connection of a loop that has ended: it must
    // be gone while the loops and the connection set exist.
    shared_.loader.Stop();
}

void HttpServer::PruneLater() {
    pruneTimer_->expires_after(kPruneInterval);
    pruneTimer_->async_wait([this](beast::error_code ec) {
        if (ec) {
            return; // cancelled by the shutdown
        }
        shared_.store.Prune();
        PruneLater();
    });
}

void HttpServer::Accept(size_t listener) {
    // The connections go to the loops in turn.
    asio::io_context& loop = *contexts_[nextContext_];
    nextContext_ = (nextContext_ + 1) % contexts_.size();
    acceptors_[listener]->async_accept(
        loop, [this, listener](beast::error_code ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || shared_.draining) {
                return;
            }
            if (ec) {
                // Out of descriptors or memory: try again shortly rather than spin.
                acceptRetry_[listener]->expires_after(kAcceptRetry);
                acceptRetry_[listener]->async_wait([this, listener](beast::error_code waited) {
                    if (!waited) {
                        Accept(listener);
                    }
                });
                return;
            }
            Admit(std::move(socket));
            Accept(listener);
        });
}

void HttpServer::Admit(tcp::socket socket) {
    beast::error_code ec;
    const std::string client = socket.remote_endpoint(ec).address().to_string();
    if (ec) {
        return; // the client left already; the socket closes here
    }
    auto connection =
        std::make_shared<Connection>(std::move(socket), shared_, nextConnection_++, client);
    if (!shared_.Admit(connection->Id(), client, connection)) {
        return; // over a limit with no idle connection to close: refused at once
    }
    asio::post(connection->Executor(), [connection] { connection->Start(); });
}

void HttpServer::BeginShutdown() {
    asio::post(ControlContext(), [this] {
        shutdownTimer_->expires_after(std::chrono::seconds(shared_.options.shutdownSeconds));
        shutdownTimer_->async_wait([this](beast::error_code ec) {
            if (ec) {
                return;
            }
            for (auto& context : contexts_) {
                context->stop(); // downloads still in flight are cut at the deadline
            }
        });
        shared_.SetOnDrained([this] { asio::post(ControlContext(), [this] { EndShutdown(); }); });
        shared_.draining = true;
        pruneTimer_->cancel();
        for (auto& acceptor : acceptors_) {
            beast::error_code ignored;
            acceptor->close(ignored);
        }
        for (auto& retry : acceptRetry_) {
            retry->cancel();
        }
        for (const auto& connection : shared_.Snapshot()) {
            connection->CloseIfIdle();
        }
        if (shared_.Count() == 0) {
            EndShutdown();
        }
    });
}

// The last connection is gone: every loop may end.
void HttpServer::EndShutdown() {
    shutdownTimer_->cancel();
    keepRunning_.clear();
}

} // namespace serve
