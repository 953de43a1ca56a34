// The socket table, the engine's settings, and the socket calls that exchange
// no PDU: velto_socket, velto_bind, velto_close, and the readers and setter
// the programs use around them.
#include <cerrno>
#include <mutex>

#include "api/velto_core.h"
#include "engine/engine.h"
#include "output/public_call.h"
#include "velto_writer.h"

namespace velto {
int timeout = 5;
char debug = 1;
std::atomic<int> established{0};
}  // namespace velto

namespace {

// Indexed by descriptor. Entries not yet handed out are all zero, so their fd is 0 and not -1;
// valid_socket has to compare with socket_desc to rule them out.
enhanced_socket tab_sockets[kTableSize];
// Descriptors handed out so far, and so the next one; never reused.
std::atomic<int> socket_desc{0};
// Not recursive: code that holds it, an update callback included, must not call snapshot,
// update_socket, valid_socket or find_socket_by_port. load_state takes no lock and may be called
// inside it.
std::mutex table_lock;

// Does no range check; callers test in_table first and wrap the reference in an atomic_ref.
protocol_state& state_field(int socket) {
  return tab_sockets[socket].socket.state;
}

bool in_table(int socket) {
  return socket >= 0 && socket < kTableSize;
}

}  // namespace

// An fd of -1 is the mark velto_close leaves, so a closed descriptor fails here although it is
// below socket_desc.
int valid_socket(int socket) {
  if (socket < 0 || socket >= socket_desc) return 0;
  std::lock_guard guard(table_lock);
  return tab_sockets[socket].socket.fd != -1 ? 1 : 0;
}

// A descriptor outside the table reads as IDLE, so velto_send treats it as not connected.
protocol_state load_state(int socket) {
  if (!in_table(socket)) return IDLE;
  return std::atomic_ref<protocol_state>(state_field(socket)).load();
}

void store_state(int socket, protocol_state state) {
  if (!in_table(socket)) return;
  // Another thread may act on the new state and print: this thread's text
  // goes first.
  velto_hand_over();
  // The exchange yields the replaced state in the same step, so the event names the state this
  // store really ended, even if another thread stores at the same time. Storing the same state
  // again logs nothing.
  const protocol_state old = std::atomic_ref<protocol_state>(state_field(socket)).exchange(state);
  if (old != state && events::on())
    events::state_updated(socket, state_name(old), state_name(state));
}

// Copies field by field because a whole-struct copy would read state non-atomically while another
// thread may be storing it without the lock. The other fields agree with each other; state may be
// newer than they are.
enhanced_socket snapshot(int socket) {
  enhanced_socket copy{};
  if (!in_table(socket)) return copy;
  std::lock_guard guard(table_lock);
  const enhanced_socket& e = tab_sockets[socket];
  copy.socket.fd = e.socket.fd;
  copy.socket.addr = e.socket.addr;
  copy.dist_addr = e.dist_addr;
  copy.NoSeqLoc = e.NoSeqLoc;
  copy.NoSeqDist = e.NoSeqDist;
  copy.buffer = e.buffer;
  copy.socket.state = load_state(socket);
  return copy;
}

void update_socket(int socket, const std::function<void(enhanced_socket&)>& update) {
  if (!in_table(socket)) return;
  std::lock_guard guard(table_lock);
  update(tab_sockets[socket]);
}

int find_socket_by_port(uint16_t port) {
  const int count = socket_desc;
  std::lock_guard guard(table_lock);
  for (int d = 0; d < count; ++d) {
    if (tab_sockets[d].socket.addr.port == port) return d;
  }
  return -1;
}

// errno is saved first because store_state hands over text and may log an event, and either could
// change it.
int send_failed(int socket, protocol_state state) {
  const int why = errno;
  store_state(socket, state);
  errno = why;
  return -1;
}

void sleep_seconds(int seconds) {
  velto_flush();
  core_sleep_seconds(static_cast<uint32_t>(seconds));
}

// Adding one modulo 2 turns 0 into 1 and 1 into 0. A larger value also lands on a bit: 4 gives 5 %
// 2 = 1.
int8_t flip_bit(int8_t bit) {
  return static_cast<int8_t>((static_cast<int>(bit) + 1) % 2);
}

int8_t peer_bit(uint32_t seq_num) {
  return static_cast<int8_t>(velto_departs(VELTO_ONE_BIT) ? seq_num & 1 : seq_num & 0xFF);
}

// Only the data pointer is stored, so the caller's buffer must outlive each use of the PDU.
void set_velto_pdu(velto_pdu& pdu, uint16_t source_port, uint16_t dest_port, uint32_t seq_num,
                   uint32_t ack_num, uint8_t syn, uint8_t ack, uint8_t fin, char* data, int size) {
  pdu.header.source_port = source_port;
  pdu.header.dest_port = dest_port;
  pdu.header.seq_num = seq_num;
  pdu.header.ack_num = ack_num;
  pdu.header.syn = syn;
  pdu.header.ack = ack;
  pdu.header.fin = fin;
  pdu.payload.data = data;
  pdu.payload.size = size;
}

velto_pdu ack_pdu(const enhanced_socket& s, uint32_t ack_num) {
  velto_pdu pdu{};
  set_velto_pdu(pdu, s.socket.addr.port, s.dist_addr.port, kNoNumber, ack_num, 0, 1, 0, nullptr, 0);
  return pdu;
}

int velto_socket(start_mode sm) {
  const PublicCall call;
  print_call("velto_socket");
  int d = 0;
  {
    // Taken and filled in one step: two calls at once get two descriptors.
    std::lock_guard guard(table_lock);
    d = socket_desc;
    // A full table consumes no descriptor.
    if (d >= kTableSize) return -1;
    tab_sockets[d].socket.fd = d;
    // Raised only once the entry has its fd, because valid_socket reads this count before it takes
    // the lock.
    socket_desc = d + 1;
  }
  // Runs after the guard's block has ended: snapshot and update_socket below take table_lock
  // themselves and would deadlock inside it.
  store_state(d, IDLE);
  display_enhanced_socket(snapshot(d), "état du socket");
  update_socket(d, [](enhanced_socket& e) { e.NoSeqLoc = 0; });
  if (initialize_components(sm) < 0) return -1;
  return d;
}

velto_start_failure velto_socket_failure() {
  return initialize_failure();
}

void velto_set_debug(int on) {
  debug = on != 0 ? 1 : 0;
}

protocol_state velto_state(int socket) {
  return load_state(socket);
}

int velto_bind(int socket, velto_sock_addr addr) {
  const PublicCall call;
  print_call("velto_bind");
  // Binding works only from IDLE, and success leaves WAITING, so a second bind on the same socket
  // returns -1.
  if (valid_socket(socket) == 0 || load_state(socket) != IDLE) return -1;
  update_socket(socket, [&addr](enhanced_socket& e) { e.socket.addr = addr; });
  store_state(socket, WAITING);
  display_enhanced_socket(snapshot(socket), "");
  return 0;
}

int velto_close(int socket) {
  const PublicCall call;
  print_closing_call("velto_close");
  // Only an ESTABLISHED socket is closed; in another state the call changes nothing. Once fd is
  // -1, a second close fails valid_socket.
  if (valid_socket(socket) == 1 && load_state(socket) == ESTABLISHED) {
    store_state(socket, CLOSED);
    update_socket(socket, [](enhanced_socket& e) { e.socket.fd = -1; });
    return velto_departs(VELTO_CLOSE_RESULT) ? 0 : -1;
  }
  return -1;
}

int bound_socket(int socket) {
  const protocol_state s = load_state(socket);
  return s != IDLE && s != CLOSED && s != CLOSING ? 1 : 0;
}

// The sizes are compared first, so one loop bound serves both addresses.
int same_addr(velto_sock_addr addr1, velto_sock_addr addr2) {
  if (addr1.port != addr2.port || addr1.ip_addr_size != addr2.ip_addr_size) return 0;
  for (int i = 0; i < addr1.ip_addr_size; ++i) {
    if (addr1.ip_addr[i] != addr2.ip_addr[i]) return 0;
  }
  return 1;
}

// The sum runs over all ten slots: ten ones reach 10 and give 1, nine ones and a zero give 0. A
// descriptor outside the table has a zero window and gives 0.
int accept_loss(int socket) {
  const circularBuffer window = snapshot(socket).buffer;
  int sum = 0;
  for (const int8_t v : window.table) sum += v;
  return sum >= 10 ? 1 : 0;
}

void addValueCircularBuff(circularBuffer* buffer, int8_t Value) {
  // Steps on before writing, so last_index names the newest slot: after 9 comes 10 % 10 = 0, which
  // overwrites the oldest value. In a zeroed buffer the first value goes to slot 1.
  const int next = (buffer->last_index + 1) % 10;
  buffer->table[next] = Value;
  buffer->last_index = static_cast<int8_t>(next);
}
