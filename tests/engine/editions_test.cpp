// The dispatcher's places where the two editions of the rules differ, each
// played both ways with the core replaced (fuzz/fake_core.h): what goes on the
// wire and what is delivered for a later client's SYN, a SYN numbered 2 and
// new data while the application's queue is full; and what velto_close says.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine.h"
#include "fuzz/fake_clock.h"
#include "fuzz/fake_core.h"
#include "velto_rules.h"

namespace {

constexpr char kPeerHost[] = "localhost";
const velto_sock_addr kPeer{kPeerHost, sizeof kPeerHost, 4321};

struct Edition {
  const char* name;
  velto_rules_edition rules;
  bool classic() const { return rules == VELTO_RULES_CLASSIC; }
};

// The names end up in the generated test names, so they must differ and hold only letters, digits
// or underscores.
const Edition kEditions[] = {{"Velto", VELTO_RULES_VELTO}, {"Classic", VELTO_RULES_CLASSIC}};

// The payload comes by reference because the PDU is given a pointer to its bytes: a string taken
// by value would be gone when the PDU is returned.
velto_pdu pdu_of(uint32_t seq, uint8_t syn, std::string& payload) {
  velto_pdu pdu{};
  set_velto_pdu(pdu, 4321, 1234, seq, kNoNumber, syn, 0, 0, payload.data(),
                static_cast<int>(payload.size()));
  return pdu;
}

// One ACK of the bit, as the dispatcher answers data.
bool is_ack_of(const std::vector<SentPdu>& sent, uint32_t bit) {
  return sent.size() == 1 && sent[0].header.ack == 1 && sent[0].header.syn == 0 &&
         sent[0].header.ack_num == bit && sent[0].payload.empty();
}

class DispatchEdition : public ::testing::TestWithParam<Edition> {
 protected:
  void SetUp() override {
    velto_set_rules(GetParam().rules);
    fd = velto_socket(SERVER);
    ASSERT_NE(fd, -1);
    velto_bind(fd, velto_sock_addr{"127.0.0.1", 10, 1234});
  }

  // Skips the handshake by writing its result straight into the entry: the peer, expected bit 0
  // and the state. The two takes then empty the records, so a test counts only what its own PDUs
  // cause.
  void establish() {
    update_socket(fd, [](enhanced_socket& e) {
      e.dist_addr = kPeer;
      e.NoSeqDist = 0;
    });
    store_state(fd, ESTABLISHED);
    take_sent();
    take_delivered();
  }

  void receive(uint32_t seq, uint8_t syn, std::string payload) {
    process_received_PDU(pdu_of(seq, syn, payload), kPeer);
  }

  void TearDown() override { clock_end_sleepers(); }

  int fd = -1;
};

// Two lines taken, so the socket expects bit 0, which the SYN carries.
TEST_P(DispatchEdition, LaterClientsSynIsDataOnlyAsFirstWritten) {
  establish();
  receive(0, 0, "un");
  receive(1, 0, "deux");
  // Drops the two lines' ACKs and deliveries, so that what is taken next comes from the SYN alone.
  take_sent();
  take_delivered();
  receive(0, 1, "");
  const std::vector<SentPdu> sent = take_sent();
  const std::vector<std::string> delivered = take_delivered();
  // Classic rules see number 0 match the expected bit 0 and take the SYN for an empty message: ACK
  // 0, one delivery of "", and the bit moves on to 1. Under Velto rules none of the three happens.
  if (GetParam().classic()) {
    EXPECT_TRUE(is_ack_of(sent, 0));
    EXPECT_EQ(delivered, std::vector<std::string>{""});
    EXPECT_EQ(snapshot(fd).NoSeqDist, 1);
  } else {
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(snapshot(fd).NoSeqDist, 0);
  }
}

TEST_P(DispatchEdition, SynNumberedTwoLeavesNoDataDeliveredOnlyAsFirstWritten) {
  store_state(fd, ACCEPTING);
  receive(2, 1, "");
  const std::vector<SentPdu> syn_acks = take_sent();
  ASSERT_FALSE(syn_acks.empty());
  // Classic rules keep the SYN's number whole, 2; Velto rules keep its low bit, and 2 & 1 is 0.
  const uint32_t expected = GetParam().classic() ? 2u : 0u;
  // Checks however many SYN-ACKs have gone by now, at least one: the resend thread sends its own
  // beside the dispatcher's.
  for (const SentPdu& p : syn_acks) {
    EXPECT_EQ(p.header.syn, 1);
    EXPECT_EQ(p.header.ack_num, expected);
  }
  velto_pdu ack{};
  set_velto_pdu(ack, 4321, 1234, kNoNumber, expected, 0, 1, 0, nullptr, 0);
  process_received_PDU(ack, kPeer);
  ASSERT_EQ(load_state(fd), ESTABLISHED);
  take_sent();
  receive(0, 0, "un");
  receive(1, 0, "deux");
  const std::vector<std::string> delivered = take_delivered();
  // Both editions ACK both messages. With 2 expected, neither 0 nor 1 matches, so classic rules
  // answer each as a repetition and deliver nothing; with 0 expected, 0 and then 1 are both new.
  EXPECT_EQ(take_sent().size(), 2u);
  if (GetParam().classic()) {
    EXPECT_TRUE(delivered.empty());
  } else {
    EXPECT_EQ(delivered, (std::vector<std::string>{"un", "deux"}));
  }
}

TEST_P(DispatchEdition, FullQueueHoldsNewDataBackOnlyUnderVeltoRules) {
  establish();
  // A level equal to the bound already counts as full.
  set_queue_level(1000, 1000);
  receive(0, 0, "un");
  const std::vector<SentPdu> sent = take_sent();
  const std::vector<std::string> delivered = take_delivered();
  // The fixture does not reset the level, so the test empties the queue itself, before the checks
  // and whatever their result.
  set_queue_level(0, 1 << 20);
  if (GetParam().classic()) {
    EXPECT_TRUE(is_ack_of(sent, 0));
    EXPECT_EQ(delivered, std::vector<std::string>{"un"});
  } else {
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(delivered.empty());
  }
}

TEST_P(DispatchEdition, CloseSaysItClosedOnlyUnderVeltoRules) {
  establish();
  // Both editions close the socket, as the next check shows; only the answer differs. Under
  // classic rules -1 therefore does not mean that the socket is still open, and a second close
  // gives -1 in both.
  EXPECT_EQ(velto_close(fd), GetParam().classic() ? -1 : 0);
  EXPECT_EQ(valid_socket(fd), 0);
  EXPECT_EQ(velto_close(fd), -1);
}

INSTANTIATE_TEST_SUITE_P(Rules, DispatchEdition, ::testing::ValuesIn(kEditions),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
