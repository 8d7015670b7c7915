#pragma once
// Who holds the server's connections: how many are open, from which client address, and
// which wait idle between requests. It decides who is let in at the limits, and which idle
// connection makes room: an answered client waiting on keep-alive costs nothing to close,
// and must not turn away one with a request to make.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace serve {

class ConnectionTable {
  public:
    ConnectionTable(size_t maxConnections, size_t maxPerClient)
        : maxConnections_(maxConnections), maxPerClient_(maxPerClient) {}

    struct Admission {
        bool admitted = false;
        // An idle connection that no longer counts and must be closed to make room.
        std::optional<uint64_t> evicted;
    };
    // A new connection `id` from `client`. At the client's own limit, its oldest idle
    // connection makes room; at the server's, the oldest idle one of any client. Refused
    // when no idle connection can.
    Admission Admit(uint64_t id, const std::string& client);

    // Between requests after an answer: the connection may be closed to make room.
    void SetIdle(uint64_t id);
    // A request arrived. False when the connection was evicted meanwhile: it must close
    // without answering, as an idle keep-alive connection closed by any server.
    bool SetBusy(uint64_t id);
    // The connection is gone.
    void Remove(uint64_t id);

    size_t Open() const { return open_; }
    size_t OpenFrom(const std::string& client) const;

  private:
    // Oldest first: the order in which connections went idle, then the id.
    using IdleOrder = std::set<std::pair<uint64_t, uint64_t>>;

    struct Entry {
        std::string client;
        std::optional<uint64_t> idleSince; // the idle sequence number while idle
        bool evicted = false;
    };
    struct Client {
        size_t open = 0;
        IdleOrder idle;
    };

    void Evict(uint64_t id);
    void LeaveIdle(Entry& entry, uint64_t id);

    size_t maxConnections_;
    size_t maxPerClient_;
    size_t open_ = 0; // connections admitted and not evicted
    uint64_t idleSequence_ = 0;
    std::unordered_map<uint64_t, Entry> entries_;
    std::map<std::string, Client> clients_;
    IdleOrder idle_;
};

} // namespace serve
