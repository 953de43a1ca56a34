// The receiving side, on the reception thread: process_received_PDU finds the
// socket a PDU is addressed to and takes the first row of its decision table
// that fits. velto_recv hands delivered payloads to the application thread.
#include <cinttypes>
#include <cstdio>

#include "api/velto_core.h"
#include "engine/engine.h"
#include "output/print_text.h"
#include "output/public_call.h"
#include "velto_writer.h"

namespace {

bool is_set(uint8_t flag) {
  return flag == 1;
}
bool is_clear(uint8_t flag) {
  return flag == 0;
}
// A connection request is never a message: a later client's SYN on an
// established socket falls through to the unexpected row. As first written,
// rows 4 and 5 look at the ack flag only.
bool is_data(const velto_header& h) {
  return is_clear(h.ack) && (is_clear(h.syn) || velto_departs(VELTO_LATER_SYN) == 0);
}

// Whether new data is being held back; the reception thread's alone.
bool holding_back = false;

// New data waits while the application's queue is at its bound, or while its
// output is so far behind that what it would print could not be shown: a
// stalled reader of standard output stops the application before its queue
// fills, and the server's own trace would otherwise wait for that reader.
struct backlog {
  app_queue_level queue;
  size_t output;
};

backlog backlog_now() {
  return {app_buffer_level(), output::backlog()};
}

// As first written, the queue has no bound and nothing is held back.
bool must_hold_back(const backlog& b) {
  return velto_departs(VELTO_QUEUE_BOUND) != 0 &&
         (b.queue.queued >= b.queue.bound || b.output >= output::backlog_bound());
}

// Row 4 held back. The PDU is not taken: no ACK, no delivery, nothing printed
// on standard output, the expected bit unchanged; the peer sends it again
// when its wait ends, as after a loss, until the application has caught up.
void hold_back_new_data(const backlog& b) {
  if (holding_back) return;
  holding_back = true;
  log_holding_back(true, b.queue.queued, b.queue.bound, b.output);
  if (b.queue.queued >= b.queue.bound) {
    std::fprintf(stderr,
                 "server: holding back new messages: the application's queue holds %" PRIu64
                 " bytes, at its bound of %" PRIu64
                 " (the client sends them again until it is read)\n",
                 b.queue.queued, b.queue.bound);
  } else {
    std::fprintf(stderr,
                 "server: holding back new messages: %zu bytes of its output wait to be "
                 "written, past %zu, as its reader does not keep up (the client sends them "
                 "again until it is read)\n",
                 b.output, output::backlog_bound());
  }
}

void end_holding_back(const backlog& b) {
  holding_back = false;
  log_holding_back(false, b.queue.queued, b.queue.bound, b.output);
  std::fprintf(stderr,
               "server: taking new messages again: the application's queue holds %" PRIu64
               " bytes, under its bound of %" PRIu64 ", and %zu bytes of output wait\n",
               b.queue.queued, b.queue.bound, b.output);
}

// The ACK of a data PDU: 15 bytes to the socket's peer.
void send_data_ack(const enhanced_socket& s, uint32_t ack_num) {
  const velto_pdu pdu_r = ack_pdu(s, ack_num);
  display_velto_pdu(pdu_r, "pdu ack créé :");
  display_velto_sock_addr(s.dist_addr, "adresse de destination :");
  IP_send(pdu_r, s.dist_addr);
  velto_print("pdu ack envoyé\n");
}

// Row 3: the last ACK of the handshake.
void complete_handshake(int socket) {
  velto_print("PDU ACK recu \n");
  store_state(socket, ESTABLISHED);
  if (pthread_mutex_lock(&mutex) != 0) error("erreur lock mutex", __LINE__);
  pthread_cond_broadcast(&end_accept_cond);
  if (pthread_mutex_unlock(&mutex) != 0) error("erreur unlock mutex", __LINE__);
  velto_print("Connexion établie\n");
}

// Row 4: the expected data PDU; acknowledged, then delivered once.
void accept_new_data(int socket, const enhanced_socket& s, const velto_pdu& pdu) {
  velto_print("PDU data recu \n");
  const auto ack_num = static_cast<uint32_t>(s.NoSeqDist);
  update_socket(socket, [](enhanced_socket& e) { e.NoSeqDist = flip_bit(e.NoSeqDist); });
  send_data_ack(s, ack_num);
  app_buffer_put(pdu.payload);
  velto_print("data in the buffer\n");
}

// Row 5: a copy of data already delivered; acknowledged again, not queued.
void acknowledge_repeated_data(const enhanced_socket& s, const velto_pdu& pdu) {
  velto_print("PDU data recu (Doublon)\n");
  send_data_ack(s, pdu.header.seq_num);
}

// Row 6: the acknowledgement of this socket's own data.
void accept_data_ack(int socket) {
  velto_print("PDU ACK de Data recu \n");
  update_socket(socket, [](enhanced_socket& e) { e.NoSeqLoc = flip_bit(e.NoSeqLoc); });
  if (established == 0) established = 1;
  store_state(socket, ESTABLISHED);
}

void report_unexpected(const enhanced_socket& s) {
  velto_print("PDU inattendu recu :\n");
  display_enhanced_socket(s, "l'état du socket");
}

}  // namespace

void process_received_PDU(velto_pdu pdu, velto_sock_addr addr) {
  const PublicCall call;
  display_velto_pdu(pdu, "pdu reçu");
  const int socket = find_socket_by_port(pdu.header.dest_port);
  if (socket == -1 && debug != 0) velto_print("socket non trouvé\n");
  // No match: an empty record, which fits no row but the last.
  const enhanced_socket s = socket == -1 ? enhanced_socket{} : snapshot(socket);
  const velto_header& h = pdu.header;
  const protocol_state state = s.socket.state;
  const bool new_data =
      is_data(h) && state == ESTABLISHED && h.seq_num == static_cast<uint32_t>(s.NoSeqDist);
  const backlog waiting = backlog_now();

  if (is_set(h.syn) && state == ACCEPTING) {
    log_received(pdu, "handshake step", state);
    process_syn_pdu(pdu, addr, socket);
  } else if (is_set(h.syn) && state == SYN_RECEIVED) {
    log_received(pdu, "ignored", state);
    velto_print("Doublon PDU SYN recu\n");
  } else if (is_set(h.ack) && state == SYN_RECEIVED) {
    log_received(pdu, "handshake step", state);
    complete_handshake(socket);
  } else if (new_data && must_hold_back(waiting)) {
    log_received(pdu, "held back", state);
    hold_back_new_data(waiting);
  } else if (new_data) {
    if (holding_back) end_holding_back(waiting);
    log_received(pdu, "delivered", state);
    accept_new_data(socket, s, pdu);
  } else if (is_data(h) && state == ESTABLISHED) {
    log_received(pdu, "duplicate acknowledged", state);
    acknowledge_repeated_data(s, pdu);
  } else if (is_set(h.ack) && state == WAITING && h.ack_num == static_cast<uint32_t>(s.NoSeqLoc)) {
    log_received(pdu, "acknowledgement", state);
    accept_data_ack(socket);
  } else {
    log_received(pdu, socket == -1 ? "no socket" : "unexpected", state);
    report_unexpected(s);
  }
}

int velto_recv(int socket, char* mesg, int max_mesg_size) {
  const PublicCall call;
  print_call("velto_recv");
  if (valid_socket(socket) == 0) return -1;
  const velto_payload payload{mesg, max_mesg_size};
  velto_print("procède au app_buffer_get\n");
  const int delivered_size = app_buffer_get(payload);
  log_message("message_delivered", delivered_size);
  velto_print("payload récupéré\n");
  return delivered_size;
}
