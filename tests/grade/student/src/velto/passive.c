/*
 * Runs the passive side of a connection, split between the application's thread and the reception
 * thread. velto_accept marks the socket ACCEPTING and sleeps; process_received_PDU, called for
 * each PDU received, answers the SYN, has a helper thread repeat the SYN ACK, and wakes
 * velto_accept when the ACK arrives. After that it acknowledges data and queues new payloads,
 * which velto_recv takes out. The socket's state in tab_sockets links these threads and decides
 * how a PDU is treated.
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "api/velto_core.h"
#include "velto_internal.h"

int velto_accept(int socket, velto_sock_addr* addr) {
  (void)addr;
  printf(APPEL);
  printf("velto_accept");
  printf("\n");

  if (!valid_socket(socket)) return -1;
  enhanced_socket* s = &tab_sockets[socket];
  /* Until this is set, a SYN for the socket is reported as unexpected and gets no answer; the
     client's repeated SYN then finds the socket ready. */
  s->socket.state = ACCEPTING;
  display_enhanced_socket(*s, "état du socket en attendant l'établissement de connection");

  /* The state is tested again after each wake-up, since a condition wait may return without cause
     or for another socket. The wait releases the mutex while it sleeps. */
  if (pthread_mutex_lock(&mutex) != 0) error("erreur lock mutex", __LINE__);
  while (s->socket.state != ESTABLISHED) pthread_cond_wait(&end_accept_cond, &mutex);
  if (pthread_mutex_unlock(&mutex) != 0) error("erreur unlock mutex", __LINE__);

  display_enhanced_socket(*s, "État du socket aprés la connection :");
  return 0;
}

void process_syn_pdu(velto_pdu pdu, velto_sock_addr addr, int socket) {
  printf(APPEL);
  printf("process_syn_pdu");
  printf("\n");

  enhanced_socket* s = &tab_sockets[socket];
  s->socket.state = SYN_RECEIVED;
  s->dist_addr = addr;
  s->NoSeqDist = (int8_t)pdu.header.seq_num;
  s->NoSeqLoc = 0;

  velto_pdu synack;
  /* Acknowledges the SYN with the very number received, not the next one: a SYN numbered 0 is
     answered with 0. */
  set_velto_pdu(&synack, s->socket.addr.port, s->dist_addr.port, (uint32_t)(int32_t)s->NoSeqLoc,
                (uint32_t)(int32_t)s->NoSeqDist, 1, 1, 0, NULL, 0);
  display_velto_pdu(synack, "Construction du Pdu SYN ACK : \n");
  display_velto_sock_addr(s->dist_addr, "Envoi du PDU SYN ACK à l'adresse:");
  IP_send(synack, addr);

  /* On the heap because the thread outlives this call; attente_ack owns it and frees it. The PDU
     is copied by value and has no payload, so nothing in it points to this stack frame. */
  arg_thread* arg = malloc(sizeof(arg_thread));
  arg->socket = socket;
  arg->pdu_r = synack;
  printf("avant creation thread\n");
  pthread_create(&attente_ack_tid, NULL, attente_ack, arg);
  printf("aprés creation thread\n");
}

void* attente_ack(void* arg) {
  arg_thread* a = arg;
  if (debug) printf("début du TESA : thread d'envoi de SYN ACK'\n");
  for (;;) {
    /* Read once per round so that both tests see the same value while the reception thread may be
       changing it. */
    protocol_state st = tab_sockets[a->socket].socket.state;
    if (st == SYN_RECEIVED) {
      IP_send(a->pdu_r, tab_sockets[a->socket].dist_addr);
      if (debug) printf("TESA: je renvoie le Syn ack\n");
    } else if (st == ESTABLISHED) {
      printf("!Destruction du TESA!");
      /* The ACK has arrived, so there is nothing left to repeat; the thread releases its argument
         and ends itself. */
      free(a);
      pthread_exit(NULL);
    }
    sleep(timeout);
  }
  return NULL;
}

static void send_data_ack(enhanced_socket* s, uint32_t ack_num) {
  velto_pdu pdu_r;
  pdu_r.header.source_port = s->socket.addr.port;
  pdu_r.header.dest_port = s->dist_addr.port;
  pdu_r.header.seq_num = 4294967295u;
  /* Must equal the number of the data PDU being acknowledged, since velto_send compares it with
     its own current number. The sequence field has no use in an ACK and gets the filler
     4294967295. */
  pdu_r.header.ack_num = ack_num;
  pdu_r.header.syn = 0;
  pdu_r.header.ack = 1;
  pdu_r.header.fin = 0;
  pdu_r.payload.data = NULL;
  pdu_r.payload.size = 0;

  display_velto_pdu(pdu_r, "pdu ack créé :");
  display_velto_sock_addr(s->dist_addr, "adresse de destination :");
  IP_send(pdu_r, s->dist_addr);
  printf("pdu ack envoyé\n");
}

void process_received_PDU(velto_pdu pdu, velto_sock_addr addr) {
  display_velto_pdu(pdu, "pdu reçu");

  enhanced_socket empty;
  enhanced_socket* s = NULL;
  int index = -1;
  for (int i = 0; i < socket_desc; i++) {
    /* The destination port alone selects the socket, and the first match wins. */
    if (tab_sockets[i].socket.addr.port == pdu.header.dest_port) {
      s = &tab_sockets[i];
      index = i;
      break;
    }
  }
  if (s == NULL) {
    if (debug) printf("socket non trouvé\n");
    /* All zero means IDLE, which none of the cases below accepts, so a PDU for an unknown port
       ends in the unexpected branch and index -1 is never used. */
    memset(&empty, 0, sizeof(empty));
    s = &empty;
  }

  velto_header h = pdu.header;
  protocol_state st = s->socket.state;
  /* Starts as the SYN's number, which the first data PDU uses again. After a SYN numbered 0, data
     0 is accepted and 1 expected next; another 0 then counts as a repeat. */
  uint32_t expected = (uint32_t)(int32_t)s->NoSeqDist;

  if (h.syn == 1 && st == ACCEPTING) {
    process_syn_pdu(pdu, addr, index);
  } else if (h.syn == 1 && st == SYN_RECEIVED) {
    /* Needs no answer here, as attente_ack is already repeating the SYN ACK. */
    printf("Doublon PDU SYN recu\n");
  } else if (h.ack == 1 && st == SYN_RECEIVED) {
    printf("PDU ACK recu \n");
    s->socket.state = ESTABLISHED;
    /* Taking the mutex between the state change and the broadcast prevents a lost wake-up: a
       waiter that saw the old state holds the mutex until it is asleep. */
    if (pthread_mutex_lock(&mutex) != 0) error("erreur lock mutex", __LINE__);
    pthread_cond_broadcast(&end_accept_cond);
    if (pthread_mutex_unlock(&mutex) != 0) error("erreur unlock mutex", __LINE__);
    printf("Connexion établie\n");
  } else if (h.ack == 0 && st == ESTABLISHED && h.seq_num == expected) {
    printf("PDU data recu \n");
    /* Saved before the flip below: the ACK must carry the number just received, not the one
       expected next. */
    uint32_t ack_num = (uint32_t)(int32_t)s->NoSeqDist;
    s->NoSeqDist = (int8_t)((s->NoSeqDist + 1) % 2);
    send_data_ack(s, ack_num);
    /* Stores a copy, so listening may reuse the payload's buffer as soon as this function returns. */
    app_buffer_put(pdu.payload);
    printf("data in the buffer\n");
  } else if (h.ack == 0 && st == ESTABLISHED) {
    printf("PDU data recu (Doublon)\n");
    /* The earlier ACK may have been lost, and without a new one the sender would go on repeating.
       The payload is not queued, so the application gets it once. */
    send_data_ack(s, h.seq_num);
  } else if (h.ack == 1 && st == WAITING && h.ack_num == (uint32_t)(int32_t)s->NoSeqLoc) {
    printf("PDU ACK de Data recu \n");
    s->socket.state = ESTABLISHED;
  } else {
    printf("PDU inattendu recu :\n");
    display_enhanced_socket(*s, "l'état du socket");
  }
}

int velto_recv(int socket, char* mesg, int max_mesg_size) {
  printf(APPEL);
  printf("velto_recv");
  printf("\n");

  if (!valid_socket(socket)) return -1;
  velto_payload payload;
  payload.data = mesg;
  payload.size = max_mesg_size;
  printf("procède au app_buffer_get\n");
  /* Blocks until a message is queued and returns the bytes copied, at most max_mesg_size. */
  int delivered_size = app_buffer_get(payload);
  printf("payload récupéré\n");
  return delivered_size;
}
