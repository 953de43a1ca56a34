/*
 * Gives applications a socket-like interface to a connection-oriented, message-based protocol, and
 * defines the PDU that its two ends exchange. The passive side goes through socket, bind, accept
 * and recv, the active side through socket, connect, send and close.
 */
#ifndef VELTO_H
#define VELTO_H

#include <stdint.h>

typedef enum { CLIENT = 0, SERVER = 1 } start_mode;

typedef struct {
  char* ip_addr;
  int32_t ip_addr_size;
  uint16_t port;
} velto_sock_addr;

typedef struct {
  char* data;
  int32_t size;
} velto_payload;

typedef struct {
  uint16_t source_port;
  uint16_t dest_port;
  uint32_t seq_num;
  uint32_t ack_num;
  uint8_t syn;
  uint8_t ack;
  uint8_t fin;
} velto_header;

typedef struct {
  velto_header header;
  velto_payload payload;
} velto_pdu;

/* The values index the name table in display.c, so a new state needs its name there at the same
   position. */
typedef enum {
  IDLE = 0,
  CLOSED = 1,
  SYN_SENT = 2,
  SYN_RECEIVED = 3,
  ESTABLISHED = 4,
  CLOSING = 5,
  ACCEPTING = 6,
  WAITING = 7
} protocol_state;

typedef struct {
  int fd;
  /* lu par le thread TESA pendant que le thread de reception l'ecrit */
  volatile protocol_state state;
  velto_sock_addr addr;
} velto_sock;

int velto_socket(start_mode sm);
int velto_bind(int socket, velto_sock_addr addr);
int velto_accept(int socket, velto_sock_addr* addr);
int velto_connect(int socket, velto_sock_addr addr);
int velto_send(int socket, char* mesg, int mesg_size);
int velto_recv(int socket, char* mesg, int max_mesg_size);
/* Entry point for the reception thread, not for applications. */
void process_received_PDU(velto_pdu pdu, velto_sock_addr addr);
int velto_close(int socket);

#endif
