// Which connection a listener closes when every slot is taken and a newcomer arrives.
//
// Room is made from the biggest holder: the address that holds the most slots gives up
// its longest-waiting connection that has not completed its login or request. A
// newcomer from an address that already holds as many as that is refused instead, so
// that peers churning idle sockets from a few addresses only ever displace each other,
// never a single slow login from an address of its own.
//
// A listener fills one roomForNewcomer with its open connections on each decision
// (there are a few dozen) and asks victimFor with the newcomer's address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

template <class Id>
class roomForNewcomer {
public:
    // One open connection: its peer's address, whether it may be closed to make room
    // (its login or request is not complete) and since when it has waited (lower has
    // waited longer; accept order will do).
    void add(const std::string &address, Id id, bool closable, int64_t waitingSince) {
        holder &h = m_holders[address];
        ++h.slots;
        if (closable && (!h.closable || waitingSince < h.since)) {
            h.closable = true;
            h.since = waitingSince;
            h.id = id;
        }
    }

    // The connection to close for a newcomer from address, or nothing when the
    // newcomer is refused: no connection may be closed, or its address already holds
    // at least as many slots as the biggest holder that could give one up.
    std::optional<Id> victimFor(const std::string &address) const {
        const holder *biggest = nullptr;
        for (const auto &[a, h] : m_holders) {
            if (!h.closable) continue;
            if (!biggest || h.slots > biggest->slots || (h.slots == biggest->slots && h.since < biggest->since))
                biggest = &h;
        }
        if (!biggest || slotsOf(address) >= biggest->slots) return std::nullopt;
        return biggest->id;
    }

    size_t slotsOf(const std::string &address) const {
        const auto it = m_holders.find(address);
        return it == m_holders.end() ? 0 : it->second.slots;
    }

private:
    struct holder {
        size_t slots = 0;
        bool closable = false; // one of its connections may be closed
        int64_t since = 0;     // when its longest-waiting closable one began to wait
        Id id{};               // that connection
    };
    std::map<std::string, holder> m_holders;
};
