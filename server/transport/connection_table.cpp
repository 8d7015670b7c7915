/*
 * Counts open connections in total and per client, and keeps idle ones in two ordered sets,
 * table-wide and per client, that must change together. Admit evicts the oldest idle connection at
 * a limit; SetIdle and SetBusy move one in and out of both sets. An evicted entry stops counting
 * at once but stays until Remove, so SetBusy can tell its owner to close. Nothing here locks, so
 * callers must not overlap calls.
 */
#include "server/transport/connection_table.h"

namespace serve {

ConnectionTable::Admission ConnectionTable::Admit(uint64_t id, const std::string& client) {
    Admission admission;
    const auto known = clients_.find(client);
    const size_t fromClient = known == clients_.end() ? 0 : known->second.open;
    if (fromClient >= maxPerClient_) {
        const IdleOrder& ownIdle = known->second.idle;
        if (ownIdle.empty()) {
            return admission;
        }
        // Evicting the client's own connection also frees a place in the total, so the server's
        // limit needs no second check.
        admission.evicted = ownIdle.begin()->second;
    } else if (open_ >= maxConnections_) {
        if (idle_.empty()) {
            return admission;
        }
        admission.evicted = idle_.begin()->second;
    }
    if (admission.evicted) {
        Evict(*admission.evicted);
    }
    entries_[id].client = client;
    ++clients_[client].open;
    ++open_;
    admission.admitted = true;
    return admission;
}

void ConnectionTable::SetIdle(uint64_t id) {
    const auto found = entries_.find(id);
    // A repeated call keeps the connection's first place in the order.
    if (found == entries_.end() || found->second.evicted || found->second.idleSince) {
        return;
    }
    Entry& entry = found->second;
    entry.idleSince = ++idleSequence_;
    idle_.emplace(*entry.idleSince, id);
    clients_[entry.client].idle.emplace(*entry.idleSince, id);
}

bool ConnectionTable::SetBusy(uint64_t id) {
    const auto found = entries_.find(id);
    if (found == entries_.end() || found->second.evicted) {
        return false;
    }
    LeaveIdle(found->second, id);
    return true;
}

void ConnectionTable::Remove(uint64_t id) {
    const auto found = entries_.find(id);
    if (found == entries_.end()) {
        return;
    }
    if (!found->second.evicted) {
        Evict(id); // stops counting it, as an eviction does
    }
    entries_.erase(found);
}

size_t ConnectionTable::OpenFrom(const std::string& client) const {
    const auto found = clients_.find(client);
    return found == clients_.end() ? 0 : found->second.open;
}

void ConnectionTable::Evict(uint64_t id) {
    Entry& entry = entries_.at(id);
    // Must come before the client is erased: LeaveIdle looks the client up with [], which would
    // create it again.
    LeaveIdle(entry, id);
    entry.evicted = true;
    --open_;
    const auto client = clients_.find(entry.client);
    if (--client->second.open == 0) {
        clients_.erase(client); // its idle set is empty: idle connections are open ones
    }
}

void ConnectionTable::LeaveIdle(Entry& entry, uint64_t id) {
    if (!entry.idleSince) {
        return;
    }
    const std::pair<uint64_t, uint64_t> key(*entry.idleSince, id);
    idle_.erase(key);
    clients_[entry.client].idle.erase(key);
    entry.idleSince.reset();
}

} // namespace serve
