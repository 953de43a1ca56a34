// The reception thread, in a server-mode child whose dispatcher is a stub
// that prints what it is handed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "api/velto_core.h"
#include "support/broken_socket.h"
#include "support/child.h"
#include "support/net_test.h"
#include "support/peer.h"
#include "velto_writer.h"

using namespace std::chrono_literals;

// A PDU numbered kDeliver is delivered as the engine delivers data, and the
// thread is then slow to come back to its wait.
constexpr uint32_t kDeliver = 42;

void process_received_PDU(velto_pdu pdu, velto_sock_addr addr) {
  velto_print("DISPATCH seq=%u size=%d from=%s:%u\n", pdu.header.seq_num, pdu.payload.size,
              addr.ip_addr, addr.port);
  if (pdu.header.seq_num != kDeliver) return;
  velto_print("PDU data recu \n");
  app_buffer_put(pdu.payload);
  velto_print("data in the buffer\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

namespace {

class Reception : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    if (IsSkipped()) return;
    server.emplace([] {
      if (initialize_components(SERVER) != 1) return;
      for (;;) pause();
    });
    ASSERT_TRUE(server->wait_for("je vais recv\n", 5s)) << server->output();
  }
  std::optional<ChildProcess> server;
  ScriptedPeer client{kClientPort, kServerPort};
};

TEST_F(Reception, EveryDatagramIsFramedAndDispatched) {
  client.send(make_pdu(4321, 1234, 7, 0, 0, 0, 0, "hi"));
  ASSERT_TRUE(server->wait_for("DISPATCH", 5s));
  client.send(make_pdu(4321, 1234, 8, 0, 0, 0));
  ASSERT_TRUE(server->wait_for("je vais recv\n", 5s, 3));
  EXPECT_EQ(server->output(),
            "[VELTO-CORE] Demarrage du thread de reception reseau...\n"
            "je vais recv\nj'ai recv\nDISPATCH seq=7 size=2 from=localhost:4321\n"
            "je vais recv\nj'ai recv\nDISPATCH seq=8 size=0 from=localhost:4321\n"
            "je vais recv\n");
}

TEST_F(Reception, ShortDatagramIsAFailedReceiveAndTheThreadGoesOn) {
  client.send_raw(std::string(3, 'x'));
  client.send(make_pdu(1, 1234, 9, 0, 0, 0));
  ASSERT_TRUE(server->wait_for("DISPATCH", 5s)) << server->output();
  EXPECT_EQ(count_of(server->output(), "Error in recv\n"), 1u);
  EXPECT_EQ(count_of(server->output(), "DISPATCH seq=9 size=0"), 1u);
}

TEST_F(Reception, OversizedDatagramArrivesCutTo1485Bytes) {
  client.send(make_pdu(1, 1234, 3, 0, 0, 0, 0, std::string(65000, 'z')));
  ASSERT_TRUE(server->wait_for("DISPATCH", 5s)) << server->output();
  EXPECT_EQ(count_of(server->output(), "DISPATCH seq=3 size=1485 "), 1u);
}

// What the reception thread printed about a message, up to the end of its
// delivery, reaches the output before what the application thread prints
// once it has the message, however long the reception thread takes to reach
// its next wait.
TEST(ReceptionOrder, DeliveryIsPrintedBeforeTheApplicationThreadTakesIt) {
  if (!netns_failure().empty()) GTEST_SKIP() << netns_failure();
  ChildProcess server([] {
    if (initialize_components(SERVER) != 1) return;
    for (;;) {
      char buf[16];
      const int32_t n = app_buffer_get(velto_payload{buf, sizeof(buf)});
      velto_print("payload récupéré %.*s\n", n, buf);
    }
  });
  ASSERT_TRUE(server.wait_for("je vais recv\n", 5s)) << server.output();
  ScriptedPeer client(kClientPort, kServerPort);
  for (const char* text : {"un", "deux"}) {
    client.send(make_pdu(4321, 1234, kDeliver, 0, 0, 0, 0, text));
    ASSERT_TRUE(server.wait_for(std::string("payload récupéré ") + text, 5s)) << server.output();
  }
  const std::string out = server.output();
  const size_t taken = out.find("payload récupéré un");
  EXPECT_LT(out.find("PDU data recu \n"), taken) << out;
  EXPECT_LT(out.find("data in the buffer\n"), taken) << out;
  EXPECT_LT(out.rfind("data in the buffer\n"), out.find("payload récupéré deux")) << out;
}

// A socket whose receives keep failing, twice for about a second: each spell
// said once on standard error, the thread trying again less and less often
// (never spinning, yet still trying), and the datagram that waited in the
// socket dispatched once it works again.
TEST(ReceptionFailing, LastingReceiveErrorIsSaidOnceAndTriedLessAndLessOften) {
  if (!netns_failure().empty()) GTEST_SKIP() << netns_failure();
  ChildProcess server([] {
    dup2(STDOUT_FILENO, STDERR_FILENO);
    if (initialize_components(SERVER) != 1) return;
    for (int spell = 1; spell <= 2; ++spell) {
      {
        const BrokenSocket broken(kServerPort);
        velto_print("BROKEN %d %d\n", spell, broken.ok() ? 1 : 0);
        velto_flush();
        std::this_thread::sleep_for(1s);
      }
      velto_print("RESTORED %d\n", spell);
      velto_flush();
      std::this_thread::sleep_for(300ms);
    }
    for (;;) pause();
  });
  ScriptedPeer client(kClientPort, kServerPort);
  const std::string kSaid =
      "velto: the reception thread cannot receive: Socket operation on non-socket; it tries "
      "again, waiting up to 100 ms between tries\n";
  const std::string kAgain = "velto: the reception thread receives again, after ";
  size_t seen = 0;
  for (uint32_t spell = 1; spell <= 2; ++spell) {
    ASSERT_TRUE(server.wait_for("BROKEN " + std::to_string(spell) + " 1\n", 5s)) << server.output();
    // Wakes the thread, which finds the socket broken; the datagram waits.
    client.send(make_pdu(1, 1234, spell, 0, 0, 0));
    ASSERT_TRUE(server.wait_for("DISPATCH seq=" + std::to_string(spell), 5s)) << server.output();
    const std::string out = server.output();
    const std::string during =
        out.substr(seen, out.find("RESTORED " + std::to_string(spell)) - seen);
    seen = out.size();
    const size_t failed = count_of(during, "Error in recv\n");
    EXPECT_GE(failed, 5u) << during;
    EXPECT_LE(failed, 60u) << during;
    EXPECT_EQ(count_of(out, kSaid), spell) << out;
    EXPECT_EQ(count_of(out, kAgain), spell) << out;
  }
}

TEST_F(Reception, StrangersAreNeverDispatched) {
  ScriptedPeer stranger(40001, kServerPort);
  stranger.send(make_pdu(1, 1234, 5, 0, 0, 0));
  client.send(make_pdu(1, 1234, 6, 0, 0, 0));
  ASSERT_TRUE(server->wait_for("DISPATCH", 5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count_of(server->output(), "DISPATCH"), 1u);
  EXPECT_EQ(count_of(server->output(), "seq=6"), 1u);
}

}  // namespace
