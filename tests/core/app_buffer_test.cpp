/*
 * Puts small payloads into the core's application buffer and takes them back, checking order,
 * level accounting, short and empty payloads, blocking and copying. The tests share one queue
 * through free functions, so each takes out all it puts: a payload left behind would be the next
 * test's first take.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "api/velto_core.h"

namespace {

// The string dies on return, so each later take also relies on the buffer holding its own copy.
void put(std::string s) {
  app_buffer_put(velto_payload{s.data(), static_cast<int32_t>(s.size())});
}

std::string take(int room) {
  std::string buf(static_cast<size_t>(room), '#');
  const int32_t n = app_buffer_get(velto_payload{buf.data(), room});
  return buf.substr(0, static_cast<size_t>(n));
}

TEST(AppBuffer, TakesPayloadsInOrderOfArrival) {
  put("abc");
  put("de");
  EXPECT_EQ(take(100), "abc");
  EXPECT_EQ(take(100), "de");
}

// What the dispatcher's bound is held against: a payload's whole bytes and
// its keeping's 64, from its put to its take, also the part a short take drops.
TEST(AppBuffer, LevelCountsThePayloadBytesPutAndNotTaken) {
  EXPECT_EQ(app_buffer_level().queued, 0u);
  EXPECT_EQ(app_buffer_level().bound, 1u << 20);
  put("abc");
  put("de");
  // Two payloads queued: 3 + 2 bytes and 64 for each, 133; the one-byte take below removes all 67
  // of "abc", leaving 66.
  EXPECT_EQ(app_buffer_level().queued, 5u + 2 * 64);
  EXPECT_EQ(take(1), "a");
  EXPECT_EQ(app_buffer_level().queued, 2u + 64);
  EXPECT_EQ(take(100), "de");
  EXPECT_EQ(app_buffer_level().queued, 0u);
  EXPECT_EQ(velto_set_queue_bound(0), -1);
  EXPECT_EQ(velto_set_queue_bound(4096), 0);
  EXPECT_EQ(app_buffer_level().bound, 4096u);
}

TEST(AppBuffer, ShortTakeDropsTheRestOfThatPayloadOnly) {
  put("hello");
  put("next");
  EXPECT_EQ(take(2), "he");
  EXPECT_EQ(take(100), "next");
}

TEST(AppBuffer, LeavesCallerBytesPastTheCopyUntouched) {
  put("hello");
  std::string buf(100, '#');
  EXPECT_EQ(app_buffer_get(velto_payload{buf.data(), 100}), 5);
  EXPECT_EQ(buf.substr(0, 7), "hello##");
}

TEST(AppBuffer, EmptyPayloadIsQueuedLikeAnyOther) {
  // The take must return 0 for this entry rather than skip it or wait for "after".
  app_buffer_put(velto_payload{nullptr, 0});
  put("after");
  EXPECT_EQ(take(10), "");
  EXPECT_EQ(take(10), "after");
}

TEST(AppBuffer, TakeBlocksUntilAnAppend) {
  std::atomic<bool> returned{false};
  std::string got;
  std::thread reader([&] {
    got = take(10);
    returned = true;
  });
  // Time for a get that does not wait on an empty queue to set the flag.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned);
  put("late");
  // Joining first makes the plain string safe to read here.
  reader.join();
  EXPECT_EQ(got, "late");
}

TEST(AppBuffer, CallerMayReuseItsBytesAfterPut) {
  std::string s = "first";
  app_buffer_put(velto_payload{s.data(), 5});
  // Same length, so the bytes change in place: a queue holding only the pointer would yield these.
  s = "XXXXX";
  EXPECT_EQ(take(10), "first");
}

}  // namespace
