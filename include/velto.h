// VELTO's public interface: the protocol records and the socket calls that
// the programs use. Every call runs on the caller's thread, except
// process_received_PDU, which only the core's reception thread calls.
#ifndef VELTO_H
#define VELTO_H

#include <stdint.h>

// The version of the library and of this interface.
#define VELTO_VERSION_MAJOR 1
#define VELTO_VERSION_MINOR 0
#define VELTO_VERSION "1.0"

// The longest message velto_send takes, in bytes: the payload that the
// server's reception thread receives whole.
#define VELTO_MAX_MESSAGE_SIZE 1485

#ifdef __cplusplus
extern "C" {
#endif

// Role in which a process starts its transport endpoint.
enum start_mode { CLIENT = 0, SERVER = 1 };

// A protocol address. ip_addr is borrowed: it points to constant text or to
// storage of whoever filled the record. port is a protocol port, not a UDP port.
struct velto_sock_addr {
  const char* ip_addr;
  int32_t ip_addr_size;
  uint16_t port;
};

// A counted byte string; data is borrowed, ownership is stated per call.
struct velto_payload {
  char* data;
  int32_t size;
};

// The PDU header. seq_num and ack_num carry the one-bit sequence numbers 0
// and 1; a number field that a PDU kind does not use carries 0xFFFFFFFF.
struct velto_header {
  uint16_t source_port;
  uint16_t dest_port;
  uint32_t seq_num;
  uint32_t ack_num;
  uint8_t syn;
  uint8_t ack;
  uint8_t fin;
};

// Copying a PDU copies the payload pointer, not the bytes.
struct velto_pdu {
  struct velto_header header;
  struct velto_payload payload;
};

enum protocol_state {
  IDLE = 0,
  CLOSED = 1,
  SYN_SENT = 2,
  SYN_RECEIVED = 3,
  ESTABLISHED = 4,
  CLOSING = 5,
  ACCEPTING = 6,
  WAITING = 7
};

struct velto_sock {
  int fd;  // index in the socket table; -1 once closed
  enum protocol_state state;
  struct velto_sock_addr addr;  // local protocol address, set by velto_bind
};

// The step at which the transport endpoint failed to start.
enum velto_start_step {
  VELTO_START_OK = 0,       // no failure: not tried yet, or the last start-up succeeded
  VELTO_START_SOCKET = 1,   // creating the UDP socket
  VELTO_START_BIND = 2,     // binding the role's UDP port on 127.0.0.1
  VELTO_START_RESOLVE = 3,  // finding an IPv4 address for the host name "localhost"
  VELTO_START_THREAD = 4,   // starting the reception thread (server mode)
  VELTO_START_MODE = 5  // the endpoint already runs in the other mode: error 0, udp_port its own
};

// Why the last start-up of the transport endpoint failed.
struct velto_start_failure {
  enum velto_start_step step;
  int error;          // the errno of that step; 0 when it gives none (a name not found)
  uint16_t udp_port;  // the UDP port bound (VELTO_START_BIND, VELTO_START_MODE) or sent to
                      // (VELTO_START_RESOLVE)
};

// Creates a socket and starts the process's transport endpoint in mode sm.
// Returns the descriptor, or -1 when the endpoint cannot be started (then
// velto_socket_failure says why) or the table is full. A process has one
// endpoint, in one mode: once it runs, every later call must name the same
// mode; the other mode gets -1 (step VELTO_START_MODE, and a line on standard
// error). At most 1024 descriptors per process, never reused.
int velto_socket(enum start_mode sm);

// Why the endpoint's last start-up failed; read it on the thread that called
// velto_socket.
struct velto_start_failure velto_socket_failure(void);

// Turns the trace blocks on (non-zero, the default) or off. Call it before
// velto_socket: the threads that print read it without a lock.
void velto_set_debug(int on);

// The most bytes (default 1048576) of messages that the server queues for its
// application, each message counting 64 for its keeping: at the bound, a new
// data PDU is neither acknowledged nor delivered, and the peer sends it
// again, as after a loss, until the application has taken enough. 0, or -1
// (nothing changed) for 0 bytes.
int velto_set_queue_bound(uint64_t bytes);

// The socket's state; readable from any thread (IDLE for a descriptor never
// handed out).
enum protocol_state velto_state(int socket);

// Records addr (text borrowed, not copied) as the socket's own address.
// 0, or -1 for an invalid descriptor or a socket that is not IDLE.
int velto_bind(int socket, struct velto_sock_addr addr);

// Blocks until a peer has completed the handshake on socket: in server mode
// only, since in client mode nothing receives the peer's SYN. 0, or -1 for an
// invalid descriptor. addr is neither read nor written.
int velto_accept(int socket, struct velto_sock_addr* addr);

// Opens a connection to addr; retries until the peer answers. 0, or -1: an
// invalid descriptor (errno EBADF), or a send that failed for a lasting
// reason (errno as the system's send left it; the socket is back in the
// state it had).
int velto_connect(int socket, struct velto_sock_addr addr);

// Sends one message and returns once the peer has acknowledged it: mesg_size
// (0 to VELTO_MAX_MESSAGE_SIZE bytes). Ends the process with status 1 when the
// socket is not ESTABLISHED. -1, the socket still ESTABLISHED and its next
// message numbered as this one, when:
// - mesg_size is over VELTO_MAX_MESSAGE_SIZE (errno EMSGSIZE; under the rules
//   as first written it is sent, and the server keeps its first
//   VELTO_MAX_MESSAGE_SIZE bytes), or negative, or mesg is null with a
//   positive size (EINVAL): nothing is sent;
// - a send of the message failed for a lasting reason (errno as the system's
//   send left it). A send that fails for a passing reason (the kernel short of
//   buffers or memory, a full queue, a signal) counts as a datagram lost, and
//   the message goes again, as after a loss.
int velto_send(int socket, char* mesg, int mesg_size);

// Takes the oldest delivered message, blocking until there is one; copies at
// most max_mesg_size bytes (a message has at most VELTO_MAX_MESSAGE_SIZE) and
// drops the rest of it. -1 for an invalid descriptor. Only a process in server mode receives
// messages: in client mode the call never returns.
int velto_recv(int socket, char* mesg, int max_mesg_size);

// The dispatcher: handles one received PDU. Called by the reception thread only.
void process_received_PDU(struct velto_pdu pdu, struct velto_sock_addr addr);

// Closes an ESTABLISHED socket (0; -1 under the rules as first written); -1
// in every other case. Sends nothing.
int velto_close(int socket);

#ifdef __cplusplus
}
#endif

#endif
