// The server program: accepts one connection and prints every message it
// receives until a signal stops it.
#include <algorithm>

#include "apps/options.h"
#include "apps/stop_signal.h"
#include "velto.h"
#include "velto_rules.h"
#include "velto_writer.h"

int main(int argc, char* argv[]) {
  const command_line line = read_command_line(program::server, argc, argv);
  if (line.what != command_line::verdict::run) return answer_command_line(program::server, line);
  velto_output_setup();
  stop_on_signal();
  // A message acknowledged but never printed would be lost: the first failed
  // write of standard output ends the server before it acknowledges another.
  stop_on_output_failure();
  apply_options(line.opts);
  if (!open_event_log(program::server, line.opts)) return 1;

  static const char kOwnIp[] = "127.0.0.1";
  velto_sock_addr addr{kOwnIp, static_cast<int32_t>(sizeof(kOwnIp)), 1234};
  velto_sock_addr remote_addr{};

  const int sockfd = velto_socket(SERVER);
  if (sockfd == -1) {
    velto_print("[KESTO] Erreur a la creation du socket VELTO!\n");
    say(start_failure_line(program::server, velto_socket_failure()));
    return 1;
  }
  velto_print("[KESTO] Creation du socket VELTO: OK\n");
  if (velto_bind(sockfd, addr) == -1) {
    velto_print("[KESTO] Erreur lors du bind du socket VELTO!\n");
    say(bind_failure_line());
    return 1;
  }
  velto_print("[KESTO] Bind du socket VELTO: OK\n");
  if (velto_accept(sockfd, &remote_addr) == -1) {
    velto_print("[KESTO] Erreur lors de l'accept sur le socket VELTO!\n");
    say(accept_failure_line());
    return 1;
  }
  velto_print("[KESTO] Accept sur le socket VELTO: OK\n");

  char chaine[1000] = {};
  velto_print("[KESTO] Appuyez sur CTRL+C pour quitter ...\n");
  for (;;) {
    velto_print("[KESTO] Attente d'une donnee, appel de velto_recv ...\n");
    const int rcv_size = velto_recv(sockfd, chaine, sizeof(chaine));
    velto_print("[KESTO] Reception d'un message de taille : %d\n", rcv_size);
    // The message's own bytes up to its first zero byte: a message without
    // one never shows what an earlier, longer one left in the buffer. As
    // first written, the buffer up to its first zero byte.
    const int shown = velto_departs(VELTO_OWN_BYTES_PRINTED)
                          ? std::clamp(rcv_size, 0, static_cast<int>(sizeof(chaine)))
                          : static_cast<int>(sizeof(chaine));
    velto_print("[KESTO] Message Recu : %.*s", shown, chaine);
  }
}
