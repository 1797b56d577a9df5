/*
 * Checks metadataQueue both on a single thread and with a consumer thread blocked on it. A push
 * wakes a blocked consumer, items leave in the order they went in, and looking at the front is
 * separate from removing it. The stop flag, shared with code outside the queue, also ends a wait,
 * so the test that sets it has to clear it.
 */
#include "outputs/metadata_sink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// Sets the plain-title mark so that the peek test can see it travel with the copy.
metadataItem item(const std::string &name) {
    metadataItem i(uniString::utf8(name), metadata(), 0);
    i.plainTitle() = true;
    return i;
}

} // namespace

TEST(MetadataQueue, WaitAndPopBlocksUntilAPushAndKeepsTheOrder) {
    metadataQueue q;
    std::atomic<bool> popped{false};
    std::vector<std::string> got;
    std::thread consumer([&] {
        got.push_back(q.waitAndPop().m_fileName.hideAsString());
        popped = true;
        for (int n = 0; n < 3; ++n) got.push_back(q.waitAndPop().m_fileName.hideAsString());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(popped); // nothing pushed yet
    q.push(item("a"));
    while (!popped) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (const char *n : {"b", "c", "d"}) q.push(item(n));
    consumer.join();
    // Read only after the join, as the consumer fills the vector without a lock.
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_TRUE(q.empty());
}

TEST(MetadataQueue, PeekCopiesTheFrontAndPopDropsIt) {
    metadataQueue q;
    metadataItem out = item("untouched");
    EXPECT_FALSE(q.peek(out));
    EXPECT_EQ(out.m_fileName.hideAsString(), "untouched");
    q.pop(); // on an empty queue: nothing
    q.push(item("x"));
    q.push(item("y"));
    ASSERT_TRUE(q.peek(out));
    EXPECT_EQ(out.m_fileName.hideAsString(), "x");
    EXPECT_TRUE(out.plainTitle());
    q.pop();
    ASSERT_TRUE(q.peek(out));
    EXPECT_EQ(out.m_fileName.hideAsString(), "y");
    q.pop();
    EXPECT_TRUE(q.empty());
}

TEST(MetadataQueue, WaitForItemWithoutLimitEndsAtAPushOrAtTheStopFlag) {
    metadataQueue q;
    std::atomic<int> result{-1};
    std::thread consumer([&] { result = q.waitForItem(-1) ? 1 : 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(result.load(), -1); // still waiting
    q.push(item("a"));
    consumer.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_TRUE(q.waitForItem(-1)) << "an item is there: no wait";
    // waitForItem left the item queued; without this pop the next wait would return true at once.
    q.pop();

    std::thread stopped([&] { result = q.waitForItem(-1) ? 1 : 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The 1 is left from the first wait; a 0 here would mean the second had ended early.
    EXPECT_EQ(result.load(), 1); // not yet overwritten
    setStopFlag(true);
    stopped.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_FALSE(q.waitForItem(-1)) << "the flag stays set: no wait";
    EXPECT_FALSE(q.waitForItem(20));
    setStopFlag(false);
}
