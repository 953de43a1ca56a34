// The active side of connection opening, on the client's only thread. The
// client has no reception thread: velto_connect reads its replies itself,
// sleeping `timeout` seconds between receive waits of `timeout` milliseconds.
// A send that fails for a lasting reason ends the call.
#include <cerrno>

#include "api/velto_core.h"
#include "engine/engine.h"
#include "output/public_call.h"
#include "velto_writer.h"

// Sends the SYN once, then loops: sleep, one receive wait, act on what came. Success is reported
// only when a wait ends empty with the socket ESTABLISHED, so after sending its ACK the call stays
// for another round and answers a SYN-ACK that the peer repeats.
int velto_connect(int socket, velto_sock_addr addr) {
  const PublicCall call;
  if (valid_socket(socket) == 0) {
    errno = EBADF;
    return -1;
  }
  // The state a failed send puts back, so that the socket does not stay in SYN_SENT.
  const protocol_state before = load_state(socket);
  update_socket(socket, [&addr](enhanced_socket& e) {
    e.dist_addr = addr;
    e.NoSeqLoc = 0;
  });
  store_state(socket, SYN_SENT);
  // Taken after the update, since the PDUs get their ports from this copy. It is not refreshed
  // later: its NoSeqDist predates the SYN-ACK, which is why the ACK is built from their_seq.
  const enhanced_socket s = snapshot(socket);

  velto_pdu pdu{};
  set_velto_pdu(pdu, s.socket.addr.port, s.dist_addr.port, static_cast<uint32_t>(s.NoSeqLoc),
                kNoNumber, 1, 0, 0, nullptr, 0);
  display_velto_pdu(pdu, "creation du pdu SYN:");
  display_velto_sock_addr(addr, "envoi du pdu SYN vers l'adresse :");
  if (IP_send(pdu, addr) == -1) return send_failed(socket, before);

  for (;;) {
    log_timer_set("connect sleep", timeout * 1000);
    sleep_seconds(timeout);
    log_timer_ended("connect sleep", true);
    velto_pdu pdu_r{};
    velto_sock_addr addr_r{};
    log_timer_set("SYN-ACK wait", timeout);
    if (IP_recv(&pdu_r, &addr_r, static_cast<uint64_t>(timeout)) == -1) {
      log_timer_ended("SYN-ACK wait", true);
      if (load_state(socket) == ESTABLISHED) return 0;
      // pdu still holds the SYN here: it becomes the ACK only on the path that goes on to store
      // ESTABLISHED.
      if (IP_send(pdu, s.dist_addr) == -1) return send_failed(socket, before);
      velto_print("SYN ACK pas encore recu, envoi d'un doublon du syn\n");
      continue;
    }
    log_timer_ended("SYN-ACK wait", false);
    display_velto_pdu(pdu_r, "pdu reçu :");
    if (pdu_r.header.ack != 1 || pdu_r.header.syn != 1) {
      log_received(pdu_r, "ignored", load_state(socket));
      if (debug != 0) velto_print("Le pdu recu n'est pas un SYN ACK\n");
      continue;
    }
    log_received(pdu_r, "handshake step", load_state(socket));
    velto_print("Bon PDU SYN ACK recu \n");
    const uint32_t their_seq = pdu_r.header.seq_num;
    // The socket keeps the reduced bit while the ACK returns the whole number: under
    // VELTO_ONE_BIT, 7 is stored as 1 and acknowledged as 7.
    update_socket(socket, [their_seq](enhanced_socket& e) { e.NoSeqDist = peer_bit(their_seq); });
    pdu = ack_pdu(s, their_seq);
    display_velto_pdu(pdu, "creation du pdu ACK:");
    display_velto_sock_addr(addr, "envoi du pdu ACK vers l'adresse :");
    if (IP_send(pdu, addr) == -1) return send_failed(socket, before);
    store_state(socket, ESTABLISHED);
    log_timer_set("connect sleep", timeout * 1000);
    sleep_seconds(timeout);
    log_timer_ended("connect sleep", true);
  }
}
