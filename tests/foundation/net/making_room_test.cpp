/*
 * Runs a table of connection sets through roomForNewcomer<int> and compares the id it picks for
 * closing with the expected one. Each case builds a fresh rule, feeds it the open connections
 * through add, then asks victimFor once with the newcomer's address. The rule gets plain values,
 * not sockets, so times and ids can be small made-up numbers.
 */
#include "foundation/net/making_room.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct open {
    std::string address;
    int id;
    bool closable;
    // The smaller value has waited longer: in the first case b holds 5, 2 and 9, so the connection
    // with 2, id 3, is given up.
    int64_t since;
};

struct roomCase {
    const char *what;
    std::vector<open> connections;
    std::string newcomer;
    int victim; // -1: the newcomer is refused
};

} // namespace

TEST(MakingRoom, TheBiggestHolderGivesUpItsLongestWaiting) {
    const std::vector<roomCase> cases = {
        {"an older connection of a smaller holder is kept",
         {{"a", 1, true, 1}, {"b", 2, true, 5}, {"b", 3, true, 2}, {"b", 4, true, 9}},
         "c", 3},
        {"holders of the same size: the longest waiting of them",
         {{"a", 1, true, 7}, {"a", 2, true, 3}, {"b", 3, true, 4}, {"b", 4, true, 2}, {"c", 5, true, 0}},
         "d", 4},
        {"a newcomer from the biggest holder is refused",
         {{"a", 1, true, 1}, {"a", 2, true, 2}, {"b", 3, true, 3}}, "a", -1},
        {"one from an address holding as many as the biggest is refused too",
         {{"a", 1, true, 1}, {"a", 2, true, 2}, {"b", 3, true, 3}, {"b", 4, true, 4}}, "b", -1},
        {"one fewer than the biggest: room is made",
         {{"a", 1, true, 1}, {"a", 2, true, 2}, {"b", 3, true, 3}}, "b", 1},
        {"completed connections are never closed: the biggest that has an open login gives",
         {{"a", 1, false, 0}, {"a", 2, false, 1}, {"a", 3, false, 2}, {"b", 4, false, 3}, {"b", 5, true, 8},
          {"c", 6, true, 4}},
         "d", 5},
        {"a holder's completed connections count, even when older than its open one",
         {{"a", 1, false, 0}, {"a", 2, true, 9}, {"b", 3, true, 1}}, "c", 2},
        {"a newcomer from a big holder with none to close is still refused",
         {{"a", 1, false, 0}, {"a", 2, false, 1}, {"a", 3, false, 2}, {"b", 4, true, 3}}, "a", -1},
        {"every connection complete: refused", {{"a", 1, false, 0}, {"b", 2, false, 1}}, "c", -1},
        {"no connection at all: refused", {}, "a", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        roomForNewcomer<int> rule;
        for (const auto &o : c.connections) rule.add(o.address, o.id, o.closable, o.since);
        const std::optional<int> v = rule.victimFor(c.newcomer);
        // An empty optional means refusal. It can be mapped to -1 without hiding a real victim
        // because the ids in the table start at 1.
        EXPECT_EQ(v.value_or(-1), c.victim);
    }
}
