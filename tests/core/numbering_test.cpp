// The event log's numbers, through the real socket: each datagram handed to
// the socket is numbered in the order the kernel took it, whichever thread
// sent it, and each receipt is numbered with the kernel's drops before it, so
// that the n-th receipt plus the drops is the peer's n-th datagram.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/endpoint.h"
#include "core/network.h"
#include "output/events.h"
#include "support/net_test.h"
#include "support/peer.h"

using namespace std::chrono_literals;

namespace {

// The log opens before the endpoint starts, as the programs open it.
class NumberedEndpoint : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    if (IsSkipped()) return;
    char name[] = "/tmp/velto-numbers-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = name;
    ASSERT_EQ(velto_events_open(path_.c_str(), CLIENT), 0);
    ASSERT_EQ(initialize_components(CLIENT), 1);
    ASSERT_TRUE(server.ok());
  }
  void TearDown() override {
    if (!path_.empty()) std::remove(path_.c_str());
  }

  // The log's records of one name, in the file's order.
  std::vector<std::string> records(const std::string& name) const {
    velto_events_close();
    std::ifstream in(path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<std::string> out;
    std::string record;
    std::istringstream lines(text.str());
    while (std::getline(lines, record))
      if (record.find("\"name\":\"velto:" + name + "\"") != std::string::npos)
        out.push_back(record);
    return out;
  }

  ScriptedPeer server{kServerPort, kClientPort};
  std::string path_;
};

long field(const std::string& record, const std::string& key, long absent = -1) {
  const size_t at = record.find("\"" + key + "\":");
  if (at == std::string::npos) return absent;
  return std::strtol(record.c_str() + at + key.size() + 3, nullptr, 10);
}

// The payload's text, from the record's raw bytes.
std::string payload_of(const std::string& record) {
  const size_t at = record.find("\"raw\":\"") + 7;
  const std::string raw = record.substr(at, record.find('"', at) - at);
  std::string bytes;
  for (size_t i = 2 * 15; i + 1 < raw.size(); i += 2)
    bytes += static_cast<char>(std::stoi(raw.substr(i, 2), nullptr, 16));
  return bytes;
}

velto_pdu data_pdu(std::string& text) {
  velto_pdu p{};
  p.header.ack_num = kAllOnes;
  p.payload = {text.data(), static_cast<int32_t>(text.size())};
  return p;
}

TEST_F(NumberedEndpoint, SendsOfEveryThreadAreNumberedInTheOrderThePeerTakesThem) {
  constexpr int kThreads = 4;
  constexpr int kEach = 50;  // all fit in the peer's queue
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        std::string text = "thread " + std::to_string(t) + " send " + std::to_string(i);
        ASSERT_EQ(IP_send(data_pdu(text), velto_sock_addr{}), static_cast<int32_t>(text.size()));
      }
    });
  for (auto& s : senders) s.join();
  std::vector<std::string> taken;
  while (const auto d = server.recv(1000ms)) taken.push_back(d->payload);
  ASSERT_EQ(taken.size(), static_cast<size_t>(kThreads * kEach));

  std::map<long, std::string> by_number;
  for (const std::string& r : records("pdu_sent")) {
    const long n = field(r, "datagram");
    ASSERT_GT(n, 0) << r;
    EXPECT_TRUE(by_number.emplace(n, payload_of(r)).second) << "number given twice: " << r;
  }
  ASSERT_EQ(by_number.size(), taken.size());
  long expected = 1;
  for (const auto& [n, payload] : by_number) {
    EXPECT_EQ(n, expected) << "a gap in the numbers";
    EXPECT_EQ(payload, taken[static_cast<size_t>(expected - 1)]) << "datagram " << n;
    ++expected;
  }
}

TEST_F(NumberedEndpoint, AReceiptsNumberPlusTheKernelsDropsIsThePeersNumber) {
  // Far more than the queue holds: the kernel drops most of the first burst.
  const std::string filler(1400, 'x');
  int sent = 0;
  const auto burst = [&](int n) {
    for (int i = 0; i < n; ++i)
      server.send(make_pdu(1234, 0, 0, kAllOnes, 0, 0, 0, std::to_string(++sent) + " " + filler));
  };
  std::vector<char> buffer(1500);
  const auto take_all = [&] {
    for (;;) {
      velto_pdu p{};
      p.payload = {buffer.data(), static_cast<int32_t>(buffer.size())};
      if (IP_recv(&p, nullptr, 200) == -1) return;
      events::pdu_received(p.header, p.payload.size, "delivered", "ESTABLISHED");
    }
  };
  burst(600);
  take_all();
  burst(10);
  take_all();

  long last_dropped = 0, receipts = 0;
  for (const std::string& r : records("pdu_received")) {
    const long number = field(r, "datagram");
    const long dropped = field(r, "kernel_dropped", 0);
    EXPECT_EQ(number, ++receipts) << r;
    EXPECT_EQ(number + dropped, std::stol(payload_of(r))) << r;
    last_dropped = dropped;
  }
  EXPECT_GT(last_dropped, 0) << "the queue never overflowed";
  EXPECT_EQ(receipts + last_dropped, sent);
}

// Each copy --net makes is its own datagram: its own number, in the order the
// copies reached the sender, whichever thread handed them over.
TEST_F(NumberedEndpoint, EachCopyTheNetworkMakesHasItsOwnNumber) {
  velto_net_rules rules{};
  rules.duplicate = 1.0;
  rules.delay_us = 2000;
  rules.jitter_us = 1000;
  std::mutex lock;
  int64_t handed = 0;
  network net(rules, 5, [&](const char*, int32_t) -> int64_t {
    std::lock_guard guard(lock);
    return ++handed;
  });
  std::string text = "a copy";
  std::vector<char> bytes(15 + text.size());
  for (int pdu = 1; pdu <= 40; ++pdu) {
    net.send(bytes.data(), static_cast<int32_t>(bytes.size()), pdu);
    std::this_thread::sleep_for(300us);
  }
  net.finish();
  std::map<long, std::map<long, long>> copies;  // pdu -> copy -> number
  std::map<long, int> numbers;
  for (const std::string kind : {"datagram_sent", "datagram_delayed"})
    for (const std::string& r : records(kind)) {
      copies[field(r, "pdu")][field(r, "copy")] = field(r, "datagram");
      ++numbers[field(r, "datagram")];
    }
  ASSERT_EQ(copies.size(), 40u);
  for (const auto& [pdu, of] : copies) {
    ASSERT_EQ(of.size(), 2u) << "pdu " << pdu;
    EXPECT_NE(of.at(0), of.at(1)) << "pdu " << pdu;
  }
  EXPECT_EQ(numbers.size(), 80u);
  EXPECT_EQ(numbers.begin()->first, 1);
  EXPECT_EQ(numbers.rbegin()->first, 80);
}

}  // namespace
