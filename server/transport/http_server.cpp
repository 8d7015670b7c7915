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

#include "server/core/accept_encoding.h"
#include "server/core/body_layout.h"
#include "server/core/http_date.h"
#include "server/core/request_target.h"
#include "server/core/serve_content.h"
#include "server/store/download_text.h"

namespace serve {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kStubContentType = "application/vnd.microsoft.portable-executable";
constexpr const char* kTextContentType = "text/plain; charset=utf-8";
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

// No request here has a body: one that announces one is refused and its connection closed,
// so that its bytes are never read as a request of their own. An HTTP/1.1 request names
// exactly one Host.
const char* FramingRefusal(const Request& request) {
    if (request.count(http::field::transfer_encoding) != 0) {
        return "a request with Transfer-Encoding";
    }
    const auto [first, last] = request.equal_range(http::field::content_length);
    for (auto line = first; line != last; ++line) {
        if (line->value().find_first_not_of('0') != beast::string_view::npos) {
            return "a request with a body";
        }
    }
    if (request.version() >= 11 && request.count(http::field::host) != 1) {
        return "an HTTP/1.1 request needs exactly one Host field";
    }
    return nullptr;
}

ContentRequest ContentRequestOf(const Request& request) {
    ContentRequest content;
    content.head = request.method() == http::verb::head;
    content.range = Field(request, http::field::range);
    content.ifRange = Field(request, http::field::if_range);
    content.ifMatch = ListField(request, http::field::if_match);
    content.ifNoneMatch = ListField(request, http::field::if_none_match);
    content.ifModifiedSince = Field(request, http::field::if_modified_since);
    content.ifUnmodifiedSince = Field(request, http::field::if_unmodified_since);
    return content;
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

bool AccessLog::Open(const std::string& path, std::string& error) {
    path_ = path;
    return Reopen(error);
}

bool AccessLog::Reopen(std::string& error) {
    if (path_ == "-") {
        file_ = stdout;
        return true;
    }
    FILE* opened = std::fopen(path_.c_str(), "a");
    if (opened == nullptr) {
        error = "cannot open the access log " + path_ + ": " + std::strerror(errno);
        return false;
    }
    FILE* old = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old = std::exchange(file_, opened);
    }
    if (old != nullptr) {
        std::fclose(old);
    }
    return true;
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
        if (tooLarge) {
            SendError(http::status::request_header_fields_too_large,
                      "the request's header is too large");
        } else {
            SendError(http::status::bad_request, "malformed request");
        }
    }

    void Answer(const Request& request) {
        record_.method = std::string(request.method_string());
        const auto fields = static_cast<size_t>(std::distance(request.begin(), request.end()));
        if (fields > shared_.options.maxHeaderFields) {
            keepAlive_ = false;
            SendError(http::status::request_header_fields_too_large,
                      "the request has too many header fields");
            return;
        }
        if (const char* refusal = FramingRefusal(request)) {
            keepAlive_ = false;
            SendError(http::status::bad_request, refusal);
            return;
        }
        head_ = request.method() == http::verb::head;
        if (request.method() != http::verb::get && !head_) {
            header_.set(http::field::allow, "GET, HEAD");
            SendError(http::status::method_not_allowed, "only GET and HEAD are served");
            return;
        }
        const std::string target =
            OriginForm(std::string_view(request.target().data(), request.target().size()));
        if (target == "/healthz") {
            record_.name = "/healthz";
            SendText(http::status::ok, "ok", "no-store");
            return;
        }
        AnswerDownload(request, ParseDownloadTarget(target));
    }

    void AnswerDownload(const Request& request, const DownloadTarget& target) {
        record_.tag = DescribeTagForLog(target.tag);
        if (target.status != 0) {
            SendError(static_cast<http::status>(target.status), target.reason);
            return;
        }
        record_.name = target.name;
        std::shared_ptr<const LoadedStub> stub;
        switch (shared_.store.Look(target.name, stub)) {
        case StubStore::Presence::Loaded:
            AnswerWith(request, target, std::move(stub));
            return;
        case StubStore::Presence::Missing:
            SendError(http::status::not_found, "no such file");
            return;
        case StubStore::Presence::Changed:
            LoadThenAnswer(request, target);
            return;
        }
    }

    // The file is read on the loader's thread; the answer continues on this connection's
    // loop, which meanwhile serves others. The request stays in the parser until then.
    void LoadThenAnswer(const Request& request, const DownloadTarget& target) {
        shared_.loader.Post([self = shared_from_this(), &request, target] {
            std::shared_ptr<const LoadedStub> stub = self->shared_.store.Find(target.name);
            asio::post(self->Executor(), [self, &request, target, stub = std::move(stub)] {
                self->AnswerWith(request, target, stub);
            });
        });
    }

    void AnswerWith(const Request& request, const DownloadTarget& target,
                    std::shared_ptr<const LoadedStub> stub) {
        stub_ = std::move(stub);
        pe::EditPlan plan;
        if (!PlanDownload(target, plan)) {
            return;
        }
        const bool gzip = EncodeForClient(request, plan);
        ContentFacts facts;
        facts.size = plan.Size();
        facts.etag = ComposeEtag(stub_->digest, target.tag, gzip);
        facts.lastModified = stub_->version.modifiedSeconds;
        facts.contentType = kStubContentType;
        const ContentResponse response =
            ServeContent(ContentRequestOf(request), facts, RandomBoundary());
        header_.result(static_cast<unsigned>(response.status));
        for (const auto& [name, value] : response.headers) {
            header_.set(name, value);
        }
        header_.set(http::field::content_disposition, ComposeContentDisposition(target.name));
        // A cache keys on the URL alone: only the answers that stand for the whole URL.
        const bool cacheable =
            response.status == 200 || response.status == 206 || response.status == 304;
        header_.set(http::field::cache_control,
                    cacheable ? shared_.options.cacheControl : std::string("no-store"));
        if (response.status != 304) {
            header_.content_length(response.contentLength);
        }
        pieces_ = LayOutBody(response.body, plan, gzip ? stub_->packed->resident : stub_->resident);
        Send();
    }

    // The plan of the bytes asked for of the stub's current version; false when an error
    // was sent instead (no such file, a tag refused or one the stub cannot carry).
    bool PlanDownload(const DownloadTarget& target, pe::EditPlan& plan) {
        if (!stub_) {
            SendError(http::status::not_found, "no such file");
            return false;
        }
        plan = pe::PlanUnchanged(stub_->version.size);
        if (!target.tag) {
            return true;
        }
        if (!stub_->layout) {
            SendError(http::status::conflict,
                      target.name + " cannot carry a tag: " + stub_->untaggableReason);
            return false;
        }
        const std::string refusal = shared_.policy.Refuse(*target.tag);
        if (!refusal.empty()) {
            SendError(http::status::bad_request, refusal);
            return false;
        }
        pe::PlanTag(*stub_->layout, *target.tag, plan);
        return true;
    }

    // Turns the plan into its gzip member over the compressed copy when the server gives
    // gzip and the client takes it; says which file the body comes from.
    bool EncodeForClient(const Request& request, pe::EditPlan& plan) {
        bodyFile_ = stub_->file.Get();
        if (shared_.options.gzip) {
            header_.set(http::field::vary, "Accept-Encoding"); // caches keep both apart
        }
        const std::optional<std::string> accepted =
            ListField(request, http::field::accept_encoding);
        if (!stub_->packed || !accepted || !AcceptsGzip(*accepted)) {
            return false;
        }
        pe::EditPlan member;
        if (!PlanGzipMember(plan, stub_->packed->index, member)) {
            return false; // cannot happen for the plans of the layout the copy was cut by
        }
        plan = std::move(member);
        bodyFile_ = stub_->packed->file.Get();
        header_.set(http::field::content_encoding, "gzip");
        return true;
    }

    void SendError(http::status status, const std::string& reason) {
        SendText(status, reason, "no-store");
    }

    void SendText(http::status status, const std::string& text, const char* cacheControl) {
        header_.result(status);
        header_.set(http::field::content_type, kTextContentType);
        header_.set(http::field::cache_control, cacheControl);
        WirePiece piece;
        piece.bytes = text + "\n";
        piece.length = piece.bytes.size();
        header_.content_length(piece.length);
        pieces_ = {std::move(piece)};
        Send();
    }

    void Send() {
        responding_ = true;
        answered_ = true;
        record_.status = static_cast<int>(header_.result_int());
        header_.version(11);
        header_.keep_alive(keepAlive_);
        header_.set(http::field::date, FormatHttpDate(std::time(nullptr)));
        header_.set("X-Content-Type-Options", "nosniff");
        if (head_) {
            pieces_.clear();
        }
        // The head goes with the body's first bytes, in one write where they are bytes.
        std::ostringstream head;
        head << header_.base();
        headSize_ = head.str().size();
        if (pieces_.empty() || pieces_.front().fromFile) {
            pieces_.insert(pieces_.begin(), WirePiece{});
        }
        pieces_.front().bytes.insert(0, head.str());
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
            WirePiece& piece = pieces_[next_];
            const ssize_t sent =
                piece.fromFile
                    ? SendFromFile(socket, piece)
                    : ::send(socket, piece.bytes.data() + (piece.bytes.size() - piece.length),
                             static_cast<size_t>(piece.length), MSG_NOSIGNAL);
            if (sent > 0) {
                piece.fileOffset += piece.fromFile ? static_cast<uint64_t>(sent) : 0;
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

    ssize_t SendFromFile(int socket, const WirePiece& piece) {
        auto offset = static_cast<off_t>(piece.fileOffset);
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
        head_ = false;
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
    bool head_ = false;
    std::chrono::steady_clock::time_point start_;
    AccessRecord record_;
    std::shared_ptr<const LoadedStub> stub_; // the version this response sends
    int bodyFile_ = -1;                      // its file, or its compressed copy
    http::response<http::empty_body> header_;
    std::vector<WirePiece> pieces_; // the head, then the body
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

bool HttpServer::Listen(const ListenAddress& address, std::string& error) {
    beast::error_code ec;
    const asio::ip::address ip = asio::ip::make_address(address.host, ec);
    if (ec) {
        error = "not an IP address: " + address.host;
        return false;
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
        error = "cannot listen on " + endpoint.address().to_string() + " port " +
                std::to_string(address.port) + ": " + ec.message();
        return false;
    }
    acceptRetry_.push_back(std::make_unique<asio::steady_timer>(ControlContext()));
    acceptors_.push_back(std::move(acceptor));
    return true;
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
