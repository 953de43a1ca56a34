// The dispatcher's row of new data against the application's queue, with the
// core replaced (fuzz/fake_core.h): a script of PDUs, the queue's level set
// between them, and what was sent, delivered and printed after each.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine.h"
#include "fuzz/fake_core.h"
#include "velto_writer.h"

namespace {

constexpr char kPeerHost[] = "localhost";
// The expected messages below spell out 1000 and 999, so a change here must be made there too.
constexpr uint64_t kBound = 1000;

velto_pdu data(uint32_t seq, std::string& payload) {
  velto_pdu pdu{};
  set_velto_pdu(pdu, 4321, 1234, seq, kNoNumber, 0, 0, 0, payload.data(),
                static_cast<int>(payload.size()));
  return pdu;
}

// What one PDU did.
struct Outcome {
  std::vector<SentPdu> sent;
  std::vector<std::string> delivered;
  std::string out;
  std::string err;
  int8_t expected_bit;
};

class HeldBack : public ::testing::Test {
 protected:
  // No handshake is played: the entry is written as one would leave it, ESTABLISHED and expecting
  // bit 0, and the records are emptied so that the first Outcome starts from nothing.
  void SetUp() override {
    fd = velto_socket(SERVER);
    ASSERT_NE(fd, -1);
    velto_bind(fd, velto_sock_addr{"127.0.0.1", 10, 1234});
    update_socket(fd, [](enhanced_socket& e) {
      e.dist_addr = velto_sock_addr{kPeerHost, sizeof kPeerHost, 4321};
      e.NoSeqDist = 0;
    });
    store_state(fd, ESTABLISHED);
    take_sent();
    take_delivered();
  }

  // Hands one PDU to the dispatcher on this thread and gathers all it did. The payload is a copy
  // owned by this call, so the pointer in the PDU stays good until the dispatcher returns.
  Outcome receive(uint32_t seq, std::string payload) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    process_received_PDU(data(seq, payload), velto_sock_addr{kPeerHost, sizeof kPeerHost, 4321});
    // Must come before the captures end: text still in the writer's buffers would otherwise be
    // missing from this PDU's output and could turn up in the next one's.
    velto_flush_all();
    Outcome o;
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    o.sent = take_sent();
    o.delivered = take_delivered();
    o.expected_bit = snapshot(fd).NoSeqDist;
    // The captures swallow what the dispatcher prints, so a copy is kept for TearDown to show if
    // the test fails.
    seen += "DATA " + std::to_string(seq) + " [" + payload + "]: sent " +
            std::to_string(o.sent.size()) + ", delivered " + std::to_string(o.delivered.size()) +
            "\n" + o.out + o.err;
    return o;
  }

  static bool is_ack_of(const Outcome& o, uint32_t bit) {
    return o.sent.size() == 1 && o.sent[0].header.ack == 1 && o.sent[0].header.syn == 0 &&
           o.sent[0].header.ack_num == bit && o.sent[0].payload.empty();
  }

  void TearDown() override {
    if (HasFailure()) std::printf("PDUs so far:\n%s", seen.c_str());
  }

  int fd = -1;
  std::string seen;
};

TEST_F(HeldBack,
       UnderVeltoRulesFullQueueLeavesNewDataUnackedUntilItDrainsThenTheRepeatIsDeliveredOnce) {
  // The level is exactly at the bound, the lowest that holds data back; 999, further down, is the
  // highest that does not.
  set_queue_level(kBound, kBound);
  const Outcome held = receive(0, "un");
  EXPECT_TRUE(held.sent.empty());
  EXPECT_TRUE(held.delivered.empty());
  // The bit must stay 0: had it moved to 1, the client's repeat of "un" would pass for a
  // repetition and the message would be lost.
  EXPECT_EQ(held.expected_bit, 0);
  // Received, and nothing more: no row's line claims an ACK or a delivery.
  EXPECT_NE(held.out.find("pdu reçu"), std::string::npos) << held.out;
  for (const char* line : {"PDU data recu", "pdu ack", "data in the buffer"})
    EXPECT_EQ(held.out.find(line), std::string::npos) << line;
  EXPECT_EQ(held.err,
            "server: holding back new messages: the application's queue holds 1000 bytes, at its "
            "bound of 1000 (the client sends them again until it is read)\n");

  // Still full: held again, said once.
  set_queue_level(kBound + 40, kBound);
  const Outcome again = receive(0, "un");
  EXPECT_TRUE(again.sent.empty() && again.delivered.empty());
  EXPECT_EQ(again.err, "");

  // A repetition of data already taken is answered as ever, full or not.
  const Outcome repeated = receive(1, "zero");
  EXPECT_TRUE(is_ack_of(repeated, 1));
  EXPECT_TRUE(repeated.delivered.empty());
  EXPECT_NE(repeated.out.find("PDU data recu (Doublon)\n"), std::string::npos);

  // One byte under the bound is enough. The repeat of "un" is now new data: ACK 0, delivered, and
  // the bit moves to 1.
  set_queue_level(kBound - 1, kBound);
  const Outcome taken = receive(0, "un");
  EXPECT_TRUE(is_ack_of(taken, 0));
  EXPECT_EQ(taken.delivered, std::vector<std::string>{"un"});
  EXPECT_EQ(taken.expected_bit, 1);
  EXPECT_NE(taken.out.find("PDU data recu \n"), std::string::npos);
  EXPECT_EQ(taken.err,
            "server: taking new messages again: the application's queue holds 999 bytes, under "
            "its bound of 1000, and 0 bytes of output wait\n");

  // The same PDU once more, with bit 1 now expected: it is ACKed again so that the client can go
  // on, but not delivered twice.
  const Outcome late_copy = receive(0, "un");
  EXPECT_TRUE(is_ack_of(late_copy, 0));
  EXPECT_TRUE(late_copy.delivered.empty());
  EXPECT_EQ(late_copy.err, "");
}

TEST_F(HeldBack, QueueUnderItsBoundTakesEveryNewMessageWithoutAWord) {
  set_queue_level(kBound - 1, kBound);
  // The expected bit starts at 0 and flips with each message taken, so 0, 1, 0 are three new
  // messages and no repetition.
  for (uint32_t seq : {0u, 1u, 0u}) {
    const Outcome o = receive(seq, "m");
    EXPECT_TRUE(is_ack_of(o, seq));
    EXPECT_EQ(o.delivered.size(), 1u);
    EXPECT_EQ(o.err, "");
  }
}

}  // namespace
