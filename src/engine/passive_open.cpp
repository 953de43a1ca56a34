// The passive side of connection opening: velto_accept on the application
// thread, process_syn_pdu on the reception thread, and the SYN-ACK resend
// thread ("TESA") that repeats the SYN-ACK while the socket is SYN_RECEIVED,
// started through start_resend_thread (resend_thread.cpp).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "api/velto_core.h"
#include "engine/engine.h"
#include "output/public_call.h"
#include "velto_writer.h"

namespace velto {
pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t end_accept_cond = PTHREAD_COND_INITIALIZER;
}  // namespace velto

namespace {

// Without its resend thread a lost SYN-ACK is never sent again and the peer,
// whose repeated SYNs are not answered, waits for ever: the process ends
// instead, saying why.
[[noreturn]] void resend_thread_failed(int why) {
  velto_flush_all();
  std::fprintf(stderr,
               "server: cannot start the SYN-ACK resend thread: %s (a lost SYN-ACK would never "
               "go again); stopping\n",
               std::strerror(why));
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace

int velto_accept(int socket, velto_sock_addr* /*addr*/) {
  const PublicCall call;
  print_call("velto_accept");
  if (valid_socket(socket) == 0) return -1;
  store_state(socket, ACCEPTING);
  display_enhanced_socket(snapshot(socket),
                          "état du socket en attendant l'établissement de connection");
  velto_flush();
  if (pthread_mutex_lock(&mutex) != 0) error("erreur lock mutex", __LINE__);
  while (load_state(socket) != ESTABLISHED) pthread_cond_wait(&end_accept_cond, &mutex);
  if (pthread_mutex_unlock(&mutex) != 0) error("erreur unlock mutex", __LINE__);
  display_enhanced_socket(snapshot(socket), "État du socket aprés la connection :");
  return 0;
}

void process_syn_pdu(velto_pdu pdu, velto_sock_addr addr, int socket) {
  print_call("process_syn_pdu");
  store_state(socket, SYN_RECEIVED);
  update_socket(socket, [&](enhanced_socket& e) {
    e.dist_addr = addr;
    e.NoSeqDist = peer_bit(pdu.header.seq_num);
    e.NoSeqLoc = 0;
  });
  const enhanced_socket s = snapshot(socket);

  velto_pdu syn_ack{};
  set_velto_pdu(syn_ack, s.socket.addr.port, s.dist_addr.port, static_cast<uint32_t>(s.NoSeqLoc),
                static_cast<uint32_t>(s.NoSeqDist), 1, 1, 0, nullptr, 0);
  display_velto_pdu(syn_ack, "Construction du Pdu SYN ACK : \n");
  display_velto_sock_addr(s.dist_addr, "Envoi du PDU SYN ACK à l'adresse:");
  IP_send(syn_ack, addr);

  velto_print("avant creation thread\n");
  const int failed = start_resend_thread(std::make_unique<arg_thread>(arg_thread{socket, syn_ack}));
  if (failed != 0) resend_thread_failed(failed);
  velto_print("aprés creation thread\n");
}

void* attente_ack(void* arg) {
  const LibraryThread inside;
  const std::unique_ptr<arg_thread> block(static_cast<arg_thread*>(arg));
  resend_begins();
  while (resend_pass(*block)) {
    log_timer_set("SYN-ACK resend period", timeout * 1000);
    sleep_seconds(timeout);
    log_timer_ended("SYN-ACK resend period", true);
  }
  return nullptr;
}

void resend_begins() {
  if (debug != 0) velto_print("début du TESA : thread d'envoi de SYN ACK'\n");
}

bool resend_pass(const arg_thread& block) {
  const protocol_state state = load_state(block.socket);
  if (state == SYN_RECEIVED) {
    IP_send(block.pdu_r, snapshot(block.socket).dist_addr);
    if (debug != 0) velto_print("TESA: je renvoie le Syn ack\n");
    return true;
  }
  if (state == ESTABLISHED) velto_print("!Destruction du TESA!");
  // Any other state: the handshake this thread served is over without it
  // (the socket closed, or accepting anew, which starts a thread of its own).
  return false;
}
