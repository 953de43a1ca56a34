/*
 * Hands out sockets from a fixed table and keeps their state. A socket number is an index into
 * tab_sockets: velto_socket takes the next slot, velto_bind stores its address and moves it from
 * IDLE to WAITING, and the other functions look it up by that number. The small helpers test a
 * socket's state, compare addresses, fill a PDU and record values in a socket's ring.
 */
#include <stdio.h>
#include <string.h>

#include "api/velto_core.h"
#include "velto_internal.h"

enhanced_socket tab_sockets[MAX_SOCKETS];
int socket_desc = 0;
int timeout = 5;
char debug = 1;
int established = 0;

pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t end_accept_cond = PTHREAD_COND_INITIALIZER;
pthread_t attente_ack_tid;

/* The bound on socket_desc is needed because unused slots are zero-filled: their fd is 0, not the
   -1 that marks a closed one. */
int valid_socket(int socket) {
  if (socket < 0 || socket >= socket_desc) return 0;
  return tab_sockets[socket].socket.fd != -1;
}

void set_velto_pdu(velto_pdu* pdu, uint16_t source_port, uint16_t dest_port, uint32_t seq_num,
                   uint32_t ack_num, uint8_t syn, uint8_t ack, uint8_t fin, char* data, int size) {
  pdu->header.source_port = source_port;
  pdu->header.dest_port = dest_port;
  pdu->header.seq_num = seq_num;
  pdu->header.ack_num = ack_num;
  pdu->header.syn = syn;
  pdu->header.ack = ack;
  pdu->header.fin = fin;
  /* Only the pointer is stored, so the buffer must outlive the PDU's use. */
  pdu->payload.data = data;
  pdu->payload.size = size;
}

int velto_socket(start_mode sm) {
  printf(APPEL);
  printf("velto_socket");
  printf("\n");

  if (socket_desc >= MAX_SOCKETS) return -1;

  enhanced_socket* s = &tab_sockets[socket_desc];
  s->socket.fd = socket_desc;
  socket_desc++;
  s->socket.state = IDLE;
  display_enhanced_socket(*s, "état du socket");
  s->NoSeqLoc = 0;

  if (initialize_components(sm) < 0) return -1;
  return s->socket.fd;
}

int velto_bind(int socket, velto_sock_addr addr) {
  printf(APPEL);
  printf("velto_bind");
  printf("\n");

  if (!valid_socket(socket) || tab_sockets[socket].socket.state != IDLE) return -1;
  tab_sockets[socket].socket.addr = addr;
  tab_sockets[socket].socket.state = WAITING;
  display_enhanced_socket(tab_sockets[socket], "");
  return 0;
}

int velto_close(int socket) {
  printf(APPEL_CLOSE);
  printf("velto_close");
  printf("\n");

  if (valid_socket(socket) && tab_sockets[socket].socket.state == ESTABLISHED) {
    tab_sockets[socket].socket.state = CLOSED;
    tab_sockets[socket].socket.fd = -1;
  }
  return -1;
}

int bound_socket(int socket) {
  protocol_state st = tab_sockets[socket].socket.state;
  return st != IDLE && st != CLOSED && st != CLOSING;
}

int same_addr(velto_sock_addr addr1, velto_sock_addr addr2) {
  /* The sizes are compared first, so memcmp's length fits both addresses. */
  return addr1.port == addr2.port && addr1.ip_addr_size == addr2.ip_addr_size &&
         memcmp(addr1.ip_addr, addr2.ip_addr, addr1.ip_addr_size) == 0;
}

int accept_loss(int socket) {
  int sum = 0;
  for (int i = 0; i < 10; i++) sum += tab_sockets[socket].buffer.table[i];
  /* With entries of 0 or 1, this holds only when all ten are 1. */
  return sum >= 10;
}

void addValueCircularBuff(circularBuffer* buffer, int8_t Value) {
  buffer->table[buffer->last_index] = Value;
  /* Wraps from 9 to 0, so the eleventh value overwrites the first. */
  buffer->last_index = (int8_t)((buffer->last_index + 1) % 10);
}
