/*
 * Opens a connection and sends messages from the active side, one at a time: each PDU is repeated
 * until its answer arrives, without a limit on the number of tries. The calling thread reads the
 * socket itself through IP_recv, whose -1 on a timeout triggers the repeat. velto_connect must
 * bring the socket to ESTABLISHED before velto_send is called, and a sequence number alternating
 * between 0 and 1 lets the receiver recognise repeats.
 */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "api/velto_core.h"
#include "velto_internal.h"

int velto_connect(int socket, velto_sock_addr addr) {
  enhanced_socket* s = &tab_sockets[socket];
  s->dist_addr = addr;
  s->NoSeqLoc = 0;
  s->socket.state = SYN_SENT;

  velto_pdu pdu;
  /* The sequence number is widened with its sign, so -1 would become 4294967295. That same value
     fills the acknowledgment field here, since a SYN acknowledges nothing. */
  set_velto_pdu(&pdu, s->socket.addr.port, s->dist_addr.port, (uint32_t)(int32_t)s->NoSeqLoc,
                4294967295u, 1, 0, 0, NULL, 0);
  display_velto_pdu(pdu, "creation du pdu SYN:");
  display_velto_sock_addr(addr, "envoi du pdu SYN vers l'adresse :");
  IP_send(pdu, addr);

  velto_pdu pdu_r;
  velto_sock_addr addr_r;
  for (;;) {
    sleep(timeout);
    /* No payload is expected, so IP_recv gets room for a header only. Both fields are set again
       each round because IP_recv overwrites the size. */
    pdu_r.payload.data = NULL;
    pdu_r.payload.size = 0;
    if (IP_recv(&pdu_r, &addr_r, timeout) == -1) {
      /* Success leaves here, not where the SYN ACK is handled: once ESTABLISHED, the loop keeps
         listening, acknowledges a repeated SYN ACK again, and returns at the first wait that
         brings nothing. */
      if (s->socket.state == ESTABLISHED) return 0;
      IP_send(pdu, s->dist_addr);
      printf("SYN ACK pas encore recu, envoi d'un doublon du syn\n");
      continue;
    }
    display_velto_pdu(pdu_r, "pdu reçu :");
    if (pdu_r.header.ack == 1 && pdu_r.header.syn == 1) {
      printf("Bon PDU SYN ACK recu \n");
      s->NoSeqDist = (int8_t)pdu_r.header.seq_num;
      set_velto_pdu(&pdu, s->socket.addr.port, s->dist_addr.port, 4294967295u, pdu_r.header.seq_num,
                    0, 1, 0, NULL, 0);
      display_velto_pdu(pdu, "creation du pdu ACK:");
      display_velto_sock_addr(addr, "envoi du pdu ACK vers l'adresse :");
      IP_send(pdu, addr);
      s->socket.state = ESTABLISHED;
      sleep(timeout);
    } else if (debug) {
      printf("Le pdu recu n'est pas un SYN ACK\n");
    }
  }
}

int velto_send(int socket, char* mesg, int mesg_size) {
  /* Sending on a socket that is not ESTABLISHED ends the whole process instead of returning an
     error. */
  if (socket < 0 || socket >= MAX_SOCKETS || tab_sockets[socket].socket.state != ESTABLISHED) {
    printf("non non non, t’es pas connecté \n");
    exit(1);
  }
  enhanced_socket* s = &tab_sockets[socket];

  velto_pdu pdu;
  pdu.header.source_port = s->socket.addr.port;
  pdu.header.dest_port = s->dist_addr.port;
  pdu.header.seq_num = (uint32_t)(int32_t)s->NoSeqLoc;
  pdu.header.ack_num = 4294967295u;
  pdu.header.syn = 0;
  pdu.header.ack = 0;
  pdu.header.fin = 0;
  /* The caller's buffer is not copied; the repeats below read it again, which works because the
     call returns only after the ACK. */
  pdu.payload.data = mesg;
  pdu.payload.size = mesg_size;

  int sent_size = IP_send(pdu, s->dist_addr);
  s->socket.state = WAITING;

  velto_pdu pdu_r;
  velto_sock_addr addr_r;
  for (;;) {
    pdu_r.payload.data = NULL;
    pdu_r.payload.size = 0;
    if (IP_recv(&pdu_r, &addr_r, timeout) == -1) {
      /* The repeat keeps its sequence number, so a receiver that already took the message only
         acknowledges it again and does not deliver it twice. */
      sent_size = IP_send(pdu, s->dist_addr);
      printf("j'envoie un doublon\n");
      continue;
    }
    printf("PDU ACK de Data recu \n");
    display_velto_pdu(pdu_r, "pdu reçu :");
    if (pdu_r.header.ack == 1 && pdu_r.header.ack_num == (uint32_t)(int32_t)s->NoSeqLoc) break;
    if (pdu_r.header.ack == 1 && pdu_r.header.syn == 1) {
      printf("PDU SYN ACK recu a nouveau (Doublon) \n");
      velto_pdu pdu_d;
      pdu_d.header.source_port = s->socket.addr.port;
      pdu_d.header.dest_port = s->dist_addr.port;
      pdu_d.header.seq_num = 4294967295u;
      pdu_d.header.ack_num = (uint32_t)(int32_t)s->NoSeqDist;
      pdu_d.header.syn = 0;
      pdu_d.header.ack = 1;
      pdu_d.header.fin = 0;
      pdu_d.payload.data = NULL;
      pdu_d.payload.size = 0;
      IP_send(pdu_d, s->dist_addr);
      printf("PDU ACK de connexion renvoyé\n");
      display_velto_pdu(pdu_d, "Pdu ACK : \n");
    }
  }

  printf("le bon Ack a été reçu\n");
  if (established == 0) established = 1;
  s->socket.state = ESTABLISHED;
  /* Goes 0, 1, 0, 1, and moves on only once the current message is acknowledged. */
  s->NoSeqLoc = (int8_t)((s->NoSeqLoc + 1) % 2);
  return sent_size;
}
