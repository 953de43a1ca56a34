// The core's places where the two editions of the rules differ, each played
// both ways: whose datagrams a receive takes, how its 5 ms wait is made, and
// how the loss simulation draws.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/velto_core.h"
#include "core/send_streams.h"
#include "support/net_test.h"
#include "support/peer.h"
#include "velto_rules.h"

using namespace std::chrono_literals;

namespace {

struct Edition {
  const char* name;
  velto_rules_edition rules;
  bool classic() const { return rules == VELTO_RULES_CLASSIC; }
};

const Edition kEditions[] = {{"Velto", VELTO_RULES_VELTO}, {"Classic", VELTO_RULES_CLASSIC}};

std::string edition_name(const ::testing::TestParamInfo<Edition>& info) {
  return info.param.name;
}

// The core's UDP socket, found among the process's descriptors by its port.
int core_socket(uint16_t port) {
  for (int fd = 3; fd < 1024; ++fd) {
    int type = 0;
    socklen_t len = sizeof(type);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) continue;
    sockaddr_in local{};
    socklen_t local_len = sizeof(local);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0 &&
        local.sin_port == htons(port))
      return fd;
  }
  return -1;
}

class CoreEdition : public NetTest, public ::testing::WithParamInterface<Edition> {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    if (IsSkipped()) return;
    velto_set_rules(GetParam().rules);
    ASSERT_EQ(initialize_components(CLIENT), 1);
    ASSERT_TRUE(server.ok());
  }

  int32_t receive(uint64_t timeout_ms) {
    buffer.assign(100, '#');
    velto_pdu pdu{};
    pdu.payload = {buffer.data(), 100};
    velto_sock_addr from{};
    return IP_recv(&pdu, &from, timeout_ms);
  }

  ScriptedPeer server{kServerPort, kClientPort};
  std::string buffer;
};

TEST_P(CoreEdition, DatagramFromAnotherPortIsTakenOnlyAsFirstWritten) {
  ScriptedPeer stranger(40000, kClientPort);
  stranger.send(make_pdu(666, 1234, 0, 0, 0, 0, 0, "evil"));
  server.send(make_pdu(1, 1234, 0, 0, 0, 0, 0, "good"));
  ASSERT_EQ(receive(1000), 4);
  EXPECT_EQ(buffer.substr(0, 4), GetParam().classic() ? "evil" : "good");
}

TEST_P(CoreEdition, FiveMillisecondWaitIsTheSocketsReceiveTimeOutOnlyAsFirstWritten) {
  const int fd = core_socket(kClientPort);
  ASSERT_GE(fd, 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(receive(5), -1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5ms);
  timeval set{};
  socklen_t len = sizeof(set);
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &set, &len), 0);
  // The kernel keeps the time-out in its own ticks: it reads back rounded up.
  const long us = set.tv_sec * 1000000L + set.tv_usec;
  if (GetParam().classic()) {
    EXPECT_GE(us, 5000);
    EXPECT_LT(us, 20000);
  } else {
    EXPECT_EQ(us, 0);
  }
}

// The drops of the data stream, drawn alone or between the handshake's.
std::vector<bool> data_drops(bool interleaved) {
  set_loss_seed(7);
  std::vector<bool> drops;
  for (int i = 0; i < 64; ++i) {
    if (interleaved) loss_drops(send_stream::handshake, 50);
    drops.push_back(loss_drops(send_stream::data, 50));
  }
  return drops;
}

TEST_P(CoreEdition, LossDrawsComeFromOneSequenceForTheProcessOnlyAsFirstWritten) {
  const std::vector<bool> alone = data_drops(false);
  const std::vector<bool> interleaved = data_drops(true);
  if (!GetParam().classic()) {
    EXPECT_EQ(alone, interleaved);
    return;
  }
  // The platform's rand(), seeded with the seed: a drop at every draw at or
  // under the threshold, whichever stream draws next.
  std::srand(7);
  std::vector<bool> expected;
  for (int i = 0; i < 64; ++i) {
    std::rand();
    expected.push_back(std::rand() <= 1073741824);
  }
  EXPECT_EQ(interleaved, expected);
  EXPECT_NE(alone, interleaved);
}

INSTANTIATE_TEST_SUITE_P(Rules, CoreEdition, ::testing::ValuesIn(kEditions), edition_name);

}  // namespace
