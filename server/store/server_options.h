#pragma once
// stubserver's command line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pe/outcome.h"
#include "serve/download.h"

namespace serve {

struct ListenAddress {
    std::string host; // an IPv4 or IPv6 address literal, without brackets
    uint16_t port = 0;
};

struct ServerOptions {
    std::string root;
    std::vector<ListenAddress> listen; // default: every address of both families, port 8080
    size_t longestTag = 1024;
    std::string tagPattern; // empty: any tag `stubtool tag set` would write
    std::string cacheControl = kDefaultCacheControl;
    unsigned threads = 0; // 0: one per processor
    size_t maxConnections = 4096;
    size_t maxConnectionsPerClient = 256; // from one client address
    // The request line and every header field together; 0 until parsed, when it is derived
    // from the longest tag unless given.
    size_t maxHeaderBytes = 0;
    size_t maxHeaderFields = 100;
    unsigned requestSeconds = 15;           // for a whole request head, and for an idle connection
    unsigned sendSeconds = 30;              // for the client to take more of the response
    unsigned shutdownSeconds = 30;          // for downloads in flight after SIGTERM
    std::string accessLog = "-";            // "-": standard output
    bool gzip = false;                      // gzip answers for clients that take them
    std::string packDirectory = "/var/tmp"; // where the compressed copies are kept, unnamed
};

// The least --max-header-bytes that lets a request carry a tag of `longestTag` bytes,
// each percent-encoded, with room for the name and the other fields a client sends.
size_t HeaderBytesForTag(size_t longestTag);

// Refused, with the reason, for an unknown option, a missing or malformed value, no --root,
// or a --max-header-bytes too small for --max-tag-length.
pe::Status ParseServerOptions(int argc, const char* const* argv, ServerOptions& options);

// "HOST:PORT" or "[IPV6]:PORT".
bool ParseListenAddress(const std::string& text, ListenAddress& address);

const char* ServerUsage();

} // namespace serve
