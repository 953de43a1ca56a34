/*
 * Connects to port 1234 and sends each line typed on standard input as one message until end of
 * input, then closes the socket. velto_send blocks until its message is acknowledged, so the next
 * line is read only after that.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "velto.h"

int main(void) {
  int sockfd = 0;
  velto_sock_addr addr;
  char chaine[1000];
  int sent_size;

  addr.ip_addr = "127.0.0.1";
  addr.ip_addr_size = (int32_t)strlen("127.0.0.1") + 1;
  addr.port = 1234;

  sockfd = velto_socket(CLIENT);
  if (sockfd == -1) {
    printf("[KESTO] Erreur a la creation du socket VELTO!\n");
    exit(1);
  }
  printf("[KESTO] Creation du socket VELTO: OK\n");

  if (velto_connect(sockfd, addr) == -1) {
    printf("[KESTO] Erreur a la connexion du socket VELTO!\n");
    exit(1);
  }
  printf("[KESTO] Connexion du socket VELTO: OK\n");

  memset(chaine, 0, sizeof(chaine));
  printf("[KESTO] Entrez vos message a envoyer, CTRL+D pour quitter\n");

  while (fgets(chaine, 1000, stdin) != NULL) {
    /* The terminating NUL is sent too: "hi" and its newline make 4 bytes. fgets stores at most 999
       characters and the NUL, so a message never exceeds 1000 bytes. */
    sent_size = velto_send(sockfd, chaine, (int)strlen(chaine) + 1);
    printf("[KESTO] Appel de velto_send avec un message de taille : %lu\n",
           (unsigned long)(strlen(chaine) + 1));
    printf("[KESTO] Appel de velto_send valeur de retour : %d\n", sent_size);
  }

  velto_close(sockfd);
  exit(0);
}
