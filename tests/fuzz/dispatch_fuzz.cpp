// Fuzz target: the dispatcher, over a stream of datagrams in every socket
// state, with the core replaced (fake_core.h) and the resend thread's passes
// made in line, on a clock that the input sets (fake_clock.h). Input:
//   byte 0   socket 0 (port 1234): bits 0-2 state, bit 3 NoSeqDist, bit 4
//            NoSeqLoc; bit 5 the `debug` switch; bit 6 the application's
//            queue at its bound all along
//   byte 1   socket 1 (port 4321), the same bits
//   then records: a 2-byte little-endian length and that many bytes of one
//   datagram, or the length FFFF: a tick of the resend threads' clock
//   (`timeout` seconds pass).
// Checked on every datagram: no message delivered twice, payload bytes
// delivered exactly as received, the state machine stays in its states, every
// ACK sent names the bit of the PDU it acknowledges, nothing else is sent; with
// the queue at its bound, new data is neither acknowledged nor delivered.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/datagram.h"
#include "core/reception.h"
#include "engine/engine.h"
#include "fuzz/fake_clock.h"
#include "fuzz/fake_core.h"
#include "fuzz/require.h"

namespace {

constexpr int kSockets = 2;
constexpr uint16_t kPorts[kSockets] = {1234, 4321};
constexpr char kPeerHost[] = "localhost";
constexpr uint16_t kTick = 0xFFFF;

// What the target knows of one socket along the input.
struct Tracked {
  enhanced_socket before{};
  std::optional<uint32_t> last_delivered_seq;  // since the last handshake
  std::optional<velto_header> syn_ack;         // as first sent, while a resend thread lives
  uint16_t peer_port = 0;                      // where its ACKs go
};

Tracked tracked[kSockets];
int fds[kSockets];
bool queue_full = false;

void set_up(int i, uint8_t bits) {
  const auto state = static_cast<protocol_state>(bits & 7);
  const int fd = fds[i];
  update_socket(fd, [&](enhanced_socket& e) {
    e.socket.fd = state == CLOSED ? -1 : fd;  // as velto_close leaves it
    e.dist_addr = velto_sock_addr{kPeerHost, sizeof kPeerHost, 0};
    e.NoSeqDist = static_cast<int8_t>((bits >> 3) & 1);
    e.NoSeqLoc = static_cast<int8_t>((bits >> 4) & 1);
  });
  store_state(fd, state);
  tracked[i] = Tracked{};
}

// The socket the dispatcher must pick: the first with the PDU's port.
int addressed(const velto_header& h) {
  for (int i = 0; i < kSockets; ++i)
    if (kPorts[i] == h.dest_port) return i;
  return -1;
}

bool allowed_transition(protocol_state from, protocol_state to) {
  return from == to || (from == ACCEPTING && to == SYN_RECEIVED) ||
         (from == SYN_RECEIVED && to == ESTABLISHED) || (from == WAITING && to == ESTABLISHED);
}

bool is_ack_of(const SentPdu& s, int i, uint32_t bit) {
  const velto_header& h = s.header;
  return h.ack == 1 && h.syn == 0 && h.fin == 0 && h.seq_num == kNoNumber && h.ack_num == bit &&
         h.source_port == kPorts[i] && h.dest_port == tracked[i].peer_port && s.payload.empty();
}

// A SYN-ACK names the SYN's bit as the socket keeps it: the low bit of the
// SYN's number.
bool is_syn_ack_of(const SentPdu& s, int i, const velto_header& syn) {
  const velto_header& h = s.header;
  const uint32_t bit = syn.seq_num & 1;
  return h.syn == 1 && h.ack == 1 && h.fin == 0 && h.seq_num == 0 && h.ack_num == bit &&
         h.source_port == kPorts[i] && h.dest_port == syn.source_port && s.payload.empty();
}

bool same_header(const velto_header& a, const velto_header& b) {
  return a.source_port == b.source_port && a.dest_port == b.dest_port && a.seq_num == b.seq_num &&
         a.ack_num == b.ack_num && a.syn == b.syn && a.ack == b.ack && a.fin == b.fin;
}

// One datagram, handed over as the reception thread does: split into its
// one reused buffer, a short one dropped before the dispatcher.
void dispatch(const char* bytes, int32_t n) {
  static std::vector<char> buffer(kReceptionPayloadSize);
  velto_pdu pdu{{}, {buffer.data(), kReceptionPayloadSize}};
  if (read_datagram(bytes, n, &pdu) == -1) return;
  const std::string payload(bytes + kHeaderSize, static_cast<size_t>(pdu.payload.size));
  const velto_header h = pdu.header;
  for (int i = 0; i < kSockets; ++i) tracked[i].before = snapshot(fds[i]);

  process_received_PDU(pdu, velto_sock_addr{kPeerHost, sizeof kPeerHost, h.source_port});

  const int target = addressed(h);
  bool opened = false;
  for (int i = 0; i < kSockets; ++i) {
    const enhanced_socket& was = tracked[i].before;
    const enhanced_socket now = snapshot(fds[i]);
    require(now.socket.state >= IDLE && now.socket.state <= WAITING, "a state of the machine");
    if (i != target) {
      require(now.socket.state == was.socket.state && now.NoSeqDist == was.NoSeqDist &&
                  now.NoSeqLoc == was.NoSeqLoc,
              "a PDU changes only the socket it is addressed to");
      continue;
    }
    require(allowed_transition(was.socket.state, now.socket.state), "a transition of the table");
    opened = was.socket.state == ACCEPTING && now.socket.state == SYN_RECEIVED;
  }

  const std::vector<SentPdu> sent = take_sent();
  const std::vector<std::string> delivered = take_delivered();
  const protocol_state was = target == -1 ? IDLE : tracked[target].before.socket.state;
  const bool data = target != -1 && was == ESTABLISHED && h.syn == 0 && h.ack == 0;
  const bool held =
      data && queue_full && h.seq_num == static_cast<uint32_t>(tracked[target].before.NoSeqDist);
  if (opened) {
    require(sent.size() == 2 && is_syn_ack_of(sent[0], target, h) &&
                same_header(sent[1].header, sent[0].header),
            "a SYN on an accepting socket is answered by a SYN-ACK, sent again at once");
    tracked[target].syn_ack = sent[0].header;
    tracked[target].peer_port = h.source_port;
    tracked[target].last_delivered_seq.reset();
  } else if (held) {
    require(sent.empty() && delivered.empty() &&
                snapshot(fds[target]).NoSeqDist == tracked[target].before.NoSeqDist,
            "new data while the queue is at its bound is not taken: no ACK, no delivery");
  } else if (data) {
    require(sent.size() == 1 && is_ack_of(sent[0], target, h.seq_num),
            "data on an established socket gets one ACK that names its bit");
  } else {
    require(sent.empty(), "only a SYN or data is answered");
  }

  require(delivered.size() <= 1, "a datagram delivers one message at most");
  if (delivered.empty()) return;
  Tracked& t = tracked[target];
  require(data && h.seq_num == static_cast<uint32_t>(t.before.NoSeqDist),
          "only the expected data is delivered");
  require(delivered[0] == payload, "payload bytes are delivered exactly as received");
  require(t.last_delivered_seq != h.seq_num, "no message is delivered twice");
  t.last_delivered_seq = h.seq_num;
}

// A pass of every resend thread: a SYN-ACK again from each socket still
// SYN_RECEIVED, nothing from one that is ESTABLISHED (its thread ends).
void tick() {
  clock_tick();
  const std::vector<SentPdu> sent = take_sent();
  size_t expected = 0;
  for (int i = 0; i < kSockets; ++i) {
    Tracked& t = tracked[i];
    if (!t.syn_ack) continue;
    const protocol_state state = load_state(fds[i]);
    if (state == SYN_RECEIVED) {
      ++expected;
      bool found = false;
      for (const SentPdu& s : sent) found = found || same_header(s.header, *t.syn_ack);
      require(found, "the resend thread sends the SYN-ACK as first sent");
    } else {
      require(state == ESTABLISHED, "a resend thread lives only until ESTABLISHED");
    }
  }
  require(sent.size() == expected, "a resend thread sends one SYN-ACK a pass, and only then");
  require(take_delivered().empty(), "a resend thread delivers nothing");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // The engine's narration would drown the fuzzer's own lines.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  for (int i = 0; i < kSockets; ++i) {
    fds[i] = velto_socket(SERVER);
    velto_bind(fds[i], velto_sock_addr{"127.0.0.1", 10, kPorts[i]});
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kSockets) return 0;
  debug = static_cast<char>((data[0] >> 5) & 1);
  queue_full = ((data[0] >> 6) & 1) != 0;
  set_queue_level(queue_full ? kDefaultQueueBytes : 0, kDefaultQueueBytes);
  established = 0;
  for (int i = 0; i < kSockets; ++i) set_up(i, data[i]);
  size_t at = kSockets;
  while (at + 2 <= size) {
    const auto length = static_cast<uint16_t>(data[at] | data[at + 1] << 8);
    at += 2;
    if (length == kTick) {
      tick();
      continue;
    }
    // The reception thread's receive takes up to 1485 + 15 bytes of a datagram.
    const size_t n = std::min<size_t>({length, size - at, kReceptionPayloadSize + kHeaderSize});
    dispatch(reinterpret_cast<const char*>(data + at), static_cast<int32_t>(n));
    at += std::min<size_t>(length, size - at);
  }
  clock_end_sleepers();
  std::fflush(stdout);
  return 0;
}
