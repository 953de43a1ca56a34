// The client program: opens a connection to the server and sends each line of
// standard input, with its terminating zero byte, as one message.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "velto.h"

int main() {
  // Into a file or a pipe the traces go out in large blocks: far fewer writes.
  if (isatty(STDOUT_FILENO) == 0) std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  if (isatty(STDIN_FILENO) == 0) std::setvbuf(stdin, nullptr, _IOFBF, 1 << 16);
  static const char kServerIp[] = "127.0.0.1";
  velto_sock_addr addr{kServerIp, static_cast<int32_t>(sizeof(kServerIp)), 1234};

  const int sockfd = velto_socket(CLIENT);
  if (sockfd == -1) {
    std::printf("[KESTO] Erreur a la creation du socket VELTO!\n");
    return 1;
  }
  std::printf("[KESTO] Creation du socket VELTO: OK\n");
  if (velto_connect(sockfd, addr) == -1) {
    std::printf("[KESTO] Erreur a la connexion du socket VELTO!\n");
    return 1;
  }
  std::printf("[KESTO] Connexion du socket VELTO: OK\n");

  char chaine[1000] = {};
  std::printf("[KESTO] Entrez vos message a envoyer, CTRL+D pour quitter\n");
  while (std::fgets(chaine, sizeof(chaine), stdin) != nullptr) {
    const int n = static_cast<int>(std::strlen(chaine)) + 1;
    const int sent_size = velto_send(sockfd, chaine, n);
    std::printf("[KESTO] Appel de velto_send avec un message de taille : %lu\n",
                static_cast<unsigned long>(std::strlen(chaine) + 1));
    std::printf("[KESTO] Appel de velto_send valeur de retour : %d\n", sent_size);
  }
  velto_close(sockfd);
  return 0;
}
