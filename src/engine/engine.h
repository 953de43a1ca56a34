// The protocol engine's shared records and globals. Used within src/engine only.
//
// Threads: the application thread makes the socket calls; in the server the
// core's reception thread runs the dispatcher (and process_syn_pdu) and the
// SYN-ACK resend thread reads its socket. Invariants across them:
// - socket.state is read and written only through load_state/store_state,
//   which are indivisible; it needs no lock.
// - every other field of an entry, and the entries themselves, are read or
//   written only inside the socket table's own lock (sockets.cpp), taken for a
//   copy or a short update, never while printing, sending or holding `mutex`.
// - `mutex` with `end_accept_cond` is the end of a passive open: the dispatcher
//   stores ESTABLISHED, then broadcasts holding `mutex`; velto_accept tests
//   the state only holding it.
#ifndef VELTO_ENGINE_H
#define VELTO_ENGINE_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "output/events.h"
#include "velto.h"
#include "velto_rules.h"

inline constexpr int kTableSize = 1024;
inline constexpr uint32_t kNoNumber = 0xFFFFFFFFu;

// A window of ten values; nothing in the running system changes it.
struct circularBuffer {
  int8_t table[10];
  int8_t last_index;
};

struct enhanced_socket {
  velto_sock socket;
  velto_sock_addr dist_addr;  // the peer's protocol address
  int8_t NoSeqLoc;            // bit of the next data PDU this socket sends
  int8_t NoSeqDist;           // bit expected in the peer's next data PDU
  circularBuffer buffer;
};

// Settings and flags (fixed initial values, see sockets.cpp). In a namespace
// of the library's own: a program that links libvelto statically may have
// globals of the same names.
namespace velto {
extern int timeout;  // 5: seconds when sleeping, milliseconds when receiving
extern char debug;   // non-zero: trace blocks are printed
extern std::atomic<int> established;

extern pthread_mutex_t mutex;
extern pthread_cond_t end_accept_cond;
}  // namespace velto
using velto::debug;
using velto::end_accept_cond;
using velto::established;
using velto::mutex;
using velto::timeout;

// An ACK from socket s to its peer: seq_num all ones, no payload.
velto_pdu ack_pdu(const enhanced_socket& s, uint32_t ack_num);

// Socket table access.
int valid_socket(int socket);
protocol_state load_state(int socket);
void store_state(int socket, protocol_state state);
// A consistent copy of an entry; an all-zero record for a descriptor outside the table.
enhanced_socket snapshot(int socket);
// Runs update on the entry inside the table's lock; update must not touch state.
void update_socket(int socket, const std::function<void(enhanced_socket&)>& update);
// The first descriptor whose own port is port, or -1.
int find_socket_by_port(uint16_t port);

// The end of a socket call whose send failed: the socket put in state, the
// result -1, errno the send's.
int send_failed(int socket, protocol_state state);

int8_t flip_bit(int8_t bit);
// The bit expected in the peer's first data PDU, from the number of its
// handshake PDU (see VELTO_ONE_BIT).
int8_t peer_bit(uint32_t seq_num);
// Sleeps, the calling thread's printed text written out first.
void sleep_seconds(int seconds);
void set_velto_pdu(velto_pdu& pdu, uint16_t source_port, uint16_t dest_port, uint32_t seq_num,
                   uint32_t ack_num, uint8_t syn, uint8_t ack, uint8_t fin, char* data, int size);

// Diagnostic output.
// The name of a state, as the socket trace shows it.
const char* state_name(protocol_state s);
// The call-trace line, and its closing form (velto_close).
void print_call(const char* name);
void print_closing_call(const char* name);
void display_velto_pdu(velto_pdu pdu, const char* prefix);
void display_enhanced_socket(enhanced_socket sock, const char* prefix);
void display_velto_sock_addr(velto_sock_addr addr, const char* prefix);
[[noreturn]] void error(const char* message, int line);

// The event log's record of a received PDU: what this side did with it, and
// the state its socket was in.
inline void log_received(const velto_pdu& pdu, const char* action, protocol_state found_in) {
  if (events::on())
    events::pdu_received(pdu.header, pdu.payload.size, action, state_name(found_in));
}

// Passive open.
// Argument block of one resend thread, which owns it.
struct arg_thread {
  int socket;
  velto_pdu pdu_r;  // the SYN-ACK as first sent; no payload
};
void process_syn_pdu(velto_pdu pdu, velto_sock_addr addr, int socket);
// The resend thread: resend_begins, then resend_pass every `timeout` seconds
// while the socket is SYN_RECEIVED; the first pass that finds it in another
// state returns false, and the thread ends.
void* attente_ack(void* arg);
void resend_begins();
bool resend_pass(const arg_thread& block);
// Starts a thread on attente_ack, which then owns block; 0, or the error
// number when none could be started (block freed). The one way the engine starts it, so the
// dispatcher's fuzz target can link its own: the same passes in line, one
// per tick of the input's clock.
int start_resend_thread(std::unique_ptr<arg_thread> block);

// Called by nothing in the running system.
int bound_socket(int socket);
int same_addr(velto_sock_addr addr1, velto_sock_addr addr2);
int accept_loss(int socket);
void addValueCircularBuff(circularBuffer* buffer, int8_t Value);

#endif
