// The client program: opens a connection to the server and sends each line of
// standard input, with its terminating zero byte, as one message.
#include <cstdio>
#include <cstring>

#include "stop_signal.h"
#include "velto.h"
#include "velto_writer.h"

int main() {
  velto_output_setup();
  stop_on_signal();
  static const char kServerIp[] = "127.0.0.1";
  velto_sock_addr addr{kServerIp, static_cast<int32_t>(sizeof(kServerIp)), 1234};

  const int sockfd = velto_socket(CLIENT);
  if (sockfd == -1) {
    velto_print("[KESTO] Erreur a la creation du socket VELTO!\n");
    return 1;
  }
  velto_print("[KESTO] Creation du socket VELTO: OK\n");
  if (velto_connect(sockfd, addr) == -1) {
    velto_print("[KESTO] Erreur a la connexion du socket VELTO!\n");
    return 1;
  }
  velto_print("[KESTO] Connexion du socket VELTO: OK\n");

  char chaine[1000] = {};
  velto_print("[KESTO] Entrez vos message a envoyer, CTRL+D pour quitter\n");
  // Reading may wait: what is printed goes out first.
  while ((velto_flush(), std::fgets(chaine, sizeof(chaine), stdin)) != nullptr) {
    const int n = static_cast<int>(std::strlen(chaine)) + 1;
    const int sent_size = velto_send(sockfd, chaine, n);
    velto_print("[KESTO] Appel de velto_send avec un message de taille : %lu\n",
                static_cast<unsigned long>(std::strlen(chaine) + 1));
    velto_print("[KESTO] Appel de velto_send valeur de retour : %d\n", sent_size);
  }
  velto_close(sockfd);
  return 0;
}
