// Stop-and-wait transfer of one message, on the client's only thread: the data
// PDU carries the bit NoSeqLoc and goes out again after every empty wait of
// `timeout` milliseconds, until an ACK carrying that bit arrives, or until a
// send fails for a lasting reason (the core has let the passing ones through
// as losses).
#include <cerrno>
#include <cstdlib>

#include "api/velto_core.h"
#include "engine/engine.h"
#include "output/public_call.h"
#include "velto_writer.h"

namespace {

// A repeated SYN-ACK means the peer never got the handshake's ACK: send it
// again. False when that send failed.
bool resend_connection_ack(const enhanced_socket& s) {
  velto_print("PDU SYN ACK recu a nouveau (Doublon) \n");
  const velto_pdu pdu_d = ack_pdu(s, static_cast<uint32_t>(s.NoSeqDist));
  if (IP_send(pdu_d, s.dist_addr) == -1) return false;
  velto_print("PDU ACK de connexion renvoyé\n");
  display_velto_pdu(pdu_d, "Pdu ACK : \n");
  return true;
}

// A message the call refuses before anything is sent: errno, or 0.
int refusal_of(const char* mesg, int mesg_size) {
  if (mesg_size < 0 || (mesg == nullptr && mesg_size > 0)) return EINVAL;
  if (mesg_size > VELTO_MAX_MESSAGE_SIZE && velto_departs(VELTO_MESSAGE_BOUND)) return EMSGSIZE;
  return 0;
}

}  // namespace

int velto_send(int socket, char* mesg, int mesg_size) {
  const PublicCall call;
  if (load_state(socket) != ESTABLISHED) {
    velto_print("non non non, t’es pas connecté \n");
    velto_flush_all();
    std::exit(1);
  }
  if (const int refused = refusal_of(mesg, mesg_size); refused != 0) {
    errno = refused;
    return -1;
  }
  const enhanced_socket s = snapshot(socket);
  velto_pdu pdu{};
  pdu.header.source_port = s.socket.addr.port;
  pdu.header.dest_port = s.dist_addr.port;
  pdu.header.seq_num = static_cast<uint32_t>(s.NoSeqLoc);
  pdu.header.ack_num = kNoNumber;
  pdu.payload.data = mesg;
  pdu.payload.size = mesg_size;

  int sent_size = IP_send(pdu, s.dist_addr);
  if (sent_size == -1) return -1;
  store_state(socket, WAITING);
  for (;;) {
    velto_pdu pdu_r{};
    velto_sock_addr addr_r{};
    log_timer_set("ACK wait", timeout);
    if (IP_recv(&pdu_r, &addr_r, static_cast<uint64_t>(timeout)) == -1) {
      log_timer_ended("ACK wait", true);
      sent_size = IP_send(pdu, s.dist_addr);
      if (sent_size == -1) return send_failed(socket, ESTABLISHED);
      velto_print("j'envoie un doublon\n");
      continue;
    }
    log_timer_ended("ACK wait", false);
    velto_print("PDU ACK de Data recu \n");
    display_velto_pdu(pdu_r, "pdu reçu :");
    const velto_header& h = pdu_r.header;
    // A SYN-ACK never acknowledges data, whatever its number: taking one for
    // the ACK would report a message sent that the peer, still opening, dropped.
    const bool acknowledged = h.ack == 1 && (h.syn != 1 || !velto_departs(VELTO_SYN_ACK_NOT_ACK)) &&
                              h.ack_num == static_cast<uint32_t>(s.NoSeqLoc);
    const bool syn_ack_again = h.ack == 1 && h.syn == 1;
    log_received(pdu_r,
                 acknowledged    ? "acknowledgement"
                 : syn_ack_again ? "handshake step"
                                 : "ignored",
                 WAITING);
    if (acknowledged) break;
    if (syn_ack_again && !resend_connection_ack(s)) return send_failed(socket, ESTABLISHED);
  }
  velto_print("le bon Ack a été reçu\n");
  if (established == 0) established = 1;
  store_state(socket, ESTABLISHED);
  update_socket(socket, [](enhanced_socket& e) { e.NoSeqLoc = flip_bit(e.NoSeqLoc); });
  log_message("message_sent", mesg_size);
  return sent_size;
}
