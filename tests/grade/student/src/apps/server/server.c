/*
 * Waits on port 1234 for one connection, then prints each message received until the process is
 * stopped. The order matters: bind gives the socket the port by which incoming PDUs find it, and
 * accept must return before data is taken.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "velto.h"

int main(void) {
  int sockfd;
  velto_sock_addr addr;
  velto_sock_addr remote_addr;
  char chaine[1000];
  int rcv_size;

  addr.ip_addr = "127.0.0.1";
  addr.ip_addr_size = (int32_t)strlen("127.0.0.1") + 1;
  addr.port = 1234;

  sockfd = velto_socket(SERVER);
  if (sockfd == -1) {
    printf("[KESTO] Erreur a la creation du socket VELTO!\n");
    exit(1);
  }
  printf("[KESTO] Creation du socket VELTO: OK\n");

  if (velto_bind(sockfd, addr) == -1) {
    printf("[KESTO] Erreur lors du bind du socket VELTO!\n");
    exit(1);
  }
  printf("[KESTO] Bind du socket VELTO: OK\n");

  if (velto_accept(sockfd, &remote_addr) == -1) {
    printf("[KESTO] Erreur lors de l'accept sur le socket VELTO!\n");
    exit(1);
  }
  printf("[KESTO] Accept sur le socket VELTO: OK\n");

  memset(chaine, 0, sizeof(chaine));
  printf("[KESTO] Appuyez sur CTRL+C pour quitter ...\n");

  for (;;) {
    printf("[KESTO] Attente d'une donnee, appel de velto_recv ...\n");
    /* Blocks until a message is queued; the 1000 is the size of chaine. */
    rcv_size = velto_recv(sockfd, chaine, 1000);
    printf("[KESTO] Reception d'un message de taille : %d\n", rcv_size);
    /* The precision keeps printf inside chaine; printing stops earlier at the NUL that the client
       sends with its text. */
    printf("[KESTO] Message Recu : %.*s", (int)sizeof(chaine), chaine);
  }
}
