/*
 * Reads the command line into ServerOptions through a table that maps each option name to a
 * function which checks and stores its value. ParseServerOptions walks the arguments first and
 * only then checks what depends on several options or fills in defaults, so the order of the
 * options does not matter. The first error ends the parse with a message, and the options set up
 * to then stay set.
 */
#include "server/store/server_options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>

namespace serve {

namespace {

constexpr size_t kDefaultHeaderBytes = 8192;
// The request line's method, name and version, and the fields a browser or a proxy adds.
constexpr size_t kHeadBesidesTag = 4096;

// Takes plain decimal digits only, so signs, spaces and an empty text are refused. `highest` must
// fit in Number, as the cast does not check it.
template <typename Number>
bool ParseNumber(const std::string& text, uint64_t lowest, uint64_t highest, Number& value) {
    // Ten digits are at most 9999999999, which fits in 64 bits, so the conversion below cannot
    // overflow. Leading zeros count towards the ten.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        text.size() > 10) {
        return false;
    }
    const uint64_t parsed = std::strtoull(text.c_str(), nullptr, 10);
    if (parsed < lowest || parsed > highest) {
        return false;
    }
    value = static_cast<Number>(parsed);
    return true;
}

using Setter = std::function<bool(ServerOptions&, const std::string&)>;

// The table is built on the first call and shared afterwards. A setter returns false to refuse its
// value, in some cases after storing it. Repeating --listen adds an address, while repeating
// another option replaces its earlier value.
const std::map<std::string, Setter>& Setters() {
    static const std::map<std::string, Setter> setters = {
        {"--root", [](ServerOptions& o, const std::string& v) { return !(o.root = v).empty(); }},
        {"--listen",
         [](ServerOptions& o, const std::string& v) {
             ListenAddress address;
             if (!ParseListenAddress(v, address)) {
                 return false;
             }
             o.listen.push_back(address);
             return true;
         }},
        {"--max-tag-length",
         [](ServerOptions& o, const std::string& v) {
             return ParseNumber(v, 0, 65535, o.longestTag);
         }},
        {"--tag-pattern",
         [](ServerOptions& o, const std::string& v) { return !(o.tagPattern = v).empty(); }},
        {"--cache-control",
         [](ServerOptions& o, const std::string& v) {
             // A header value: no line breaks.
             o.cacheControl = v;
             return v.find_first_of("\r\n") == std::string::npos;
         }},
        {"--threads",
         [](ServerOptions& o, const std::string& v) { return ParseNumber(v, 1, 256, o.threads); }},
        {"--max-connections",
         [](ServerOptions& o, const std::string& v) {
             return ParseNumber(v, 1, 1000000, o.maxConnections);
         }},
        {"--max-connections-per-client",
         [](ServerOptions& o, const std::string& v) {
             return ParseNumber(v, 1, 1000000, o.maxConnectionsPerClient);
         }},
        {"--max-header-bytes",
         [](ServerOptions& o, const std::string& v) {
             return ParseNumber(v, 256, 1048576, o.maxHeaderBytes);
         }},
        {"--max-header-fields",
         [](ServerOptions& o, const std::string& v) {
             return ParseNumber(v, 1, 10000, o.maxHeaderFields);
         }},
        {"--request-timeout",
         [](ServerOptions& o, const std::string& v) {
             return ParseNumber(v, 1, 3600, o.requestSeconds);
         }},
        {"--send-timeout",
         [](ServerOptions& o, const std::string& v) {
             return ParseNumber(v, 1, 3600, o.sendSeconds);
         }},
        {"--shutdown-timeout",
         [](ServerOptions& o, const std::string& v) {
             return ParseNumber(v, 0, 3600, o.shutdownSeconds);
         }},
        {"--access-log",
         [](ServerOptions& o, const std::string& v) { return !(o.accessLog = v).empty(); }},
        {"--gzip-directory",
         [](ServerOptions& o, const std::string& v) { return !(o.packDirectory = v).empty(); }},
    };
    return setters;
}

} // namespace

bool ParseListenAddress(const std::string& text, ListenAddress& address) {
    // The last colon separates the port, since an IPv6 address has colons of its own: "[::1]:8080"
    // splits into "[::1]" and "8080".
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    std::string host = text.substr(0, colon);
    if (host.front() == '[') {
        // At least one character must stand between the brackets, so "[]" is refused.
        if (host.size() < 3 || host.back() != ']') {
            return false;
        }
        host = host.substr(1, host.size() - 2);
    }
    // Address literals only: a name would need a lookup, and could mean another address later.
    unsigned char binary[sizeof(in6_addr)];
    // Taken from `text` because `host` has lost its brackets by now. An IPv6 address without them,
    // as in "::1:8080", is parsed as IPv4 and refused.
    const bool ipv6 = text.front() == '[';
    if (inet_pton(ipv6 ? AF_INET6 : AF_INET, host.c_str(), binary) != 1) {
        return false;
    }
    uint16_t port = 0;
    if (!ParseNumber(text.substr(colon + 1), 0, 65535, port)) {
        return false;
    }
    // Written only once host and port have both passed, so a refused text leaves `address`
    // unchanged.
    address = ListenAddress{host, port};
    return true;
}

size_t HeaderBytesForTag(size_t longestTag) {
    // Percent-encoding turns one byte into three characters, as a space into %20, so every tag
    // byte is counted three times. A longest tag of 1024 gives 3072 + 4096 = 7168.
    return 3 * longestTag + kHeadBesidesTag;
}

pe::Status ParseServerOptions(int argc, const char* const* argv, ServerOptions& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--gzip") { // the one option without a value
            options.gzip = true;
            continue;
        }
        const auto setter = Setters().find(name);
        if (setter == Setters().end()) {
            return pe::Status::Fail("unknown option " + name);
        }
        if (i + 1 >= argc) {
            return pe::Status::Fail(name + " needs a value");
        }
        // The next argument is taken as the value whatever it looks like: "--root --gzip" sets the
        // root to "--gzip". `i` has moved on to it, so the message below names the value.
        if (!setter->second(options, argv[++i])) {
            return pe::Status::Fail("bad value for " + name + ": " + argv[i]);
        }
    }
    if (options.root.empty()) {
        return pe::Status::Fail("--root is required");
    }
    const size_t needed = HeaderBytesForTag(options.longestTag);
    // The option itself accepts nothing below 256, so 0 means it was not given. The larger of the
    // two sizes is then used: 8192 for a longest tag of 1024, but 10096 for one of 2000.
    if (options.maxHeaderBytes == 0) {
        options.maxHeaderBytes = std::max(kDefaultHeaderBytes, needed);
    } else if (options.maxHeaderBytes < needed) {
        return pe::Status::Fail(
            "--max-header-bytes " + std::to_string(options.maxHeaderBytes) +
            " is too small for --max-tag-length " + std::to_string(options.longestTag) +
            ": a request carrying the longest tag, percent-encoded, needs up to " +
            std::to_string(needed) + " (leave --max-header-bytes out to have it derived)");
    }
    // Filled in after the loop, so that any address given replaces both defaults, which are the
    // IPv4 and IPv6 wildcard addresses, instead of adding to them.
    if (options.listen.empty()) {
        options.listen = {ListenAddress{"0.0.0.0", 8080}, ListenAddress{"::", 8080}};
    }
    return pe::Status::Ok();
}

const char* ServerUsage() {
    return "usage: stubserver --root DIR [--listen ADDR:PORT]... [--max-tag-length N]\n"
           "                  [--tag-pattern RE2] [--cache-control VALUE] [--threads N]\n"
           "                  [--max-connections N] [--max-connections-per-client N]\n"
           "                  [--max-header-bytes N] [--max-header-fields N]\n"
           "                  [--request-timeout S] [--send-timeout S]\n"
           "                  [--shutdown-timeout S] [--access-log FILE|-]\n"
           "                  [--gzip [--gzip-directory DIR]]\n";
}

} // namespace serve
