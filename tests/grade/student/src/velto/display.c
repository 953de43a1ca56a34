/*
 * Prints PDUs, sockets and addresses as readable traces whose details appear only while debug is
 * nonzero, and holds the routine that reports a fatal error and ends the process. The structures
 * are passed by value, so printing changes nothing in the caller's copy, though their pointers
 * still refer to the caller's bytes.
 */
#include <stdio.h>
#include <stdlib.h>

#include "velto_internal.h"

/* Indexed directly by protocol_state, so the order must follow the enum: 0 is IDLE, 4 is
   ESTABLISHED. */
static const char* protocol_states[] = {"IDLE",        "CLOSED",  "SYN_SENT",  "SYN_RECEIVED",
                                        "ESTABLISHED", "CLOSING", "ACCEPTING", "WAITING"};

#define LONG_SEP "------------------------------------------"
#define SHORT_SEP "----------------------------------"

/* printf's %s must not be given a null pointer. */
static const char* text_or_empty(const char* s) {
  return s != NULL ? s : "";
}

static int size_or_zero(const char* s, int n) {
  /* Used as the precision of %.*s. printf treats a negative precision as absent and would read on
     to a NUL, so negative sizes become 0 and print nothing. */
  return (s != NULL && n > 0) ? n : 0;
}

void display_velto_pdu(velto_pdu pdu, char* prefix) {
  if (debug == 0) return;
  printf(LONG_SEP "\n%s\n", prefix);
  printf("ACK Flag: %d\n", pdu.header.ack);
  printf("FIN Flag: %d\n", pdu.header.fin);
  printf("SYN Flag: %d\n", pdu.header.syn);
  printf("Source Port: %hu\n", pdu.header.source_port);
  printf("Destination Port: %hu\n", pdu.header.dest_port);
  printf("Sequence Number: %u\n", pdu.header.seq_num);
  printf("Acknowledgment Number: %u\n", pdu.header.ack_num);
  printf("Payload Size: %d\n", pdu.payload.size);
  /* Payload bytes need not end in a NUL, so the size bounds the read. PDUs without payload carry
     NULL and 0 and take the other branch. */
  if (pdu.payload.size > 0 && pdu.payload.data != NULL)
    printf("Payload Data: %.*s\n", pdu.payload.size, pdu.payload.data);
  else
    printf("Payload Data is NULL\n");
  printf(SHORT_SEP "\n");
}

void display_enhanced_socket(enhanced_socket sock, char* prefix) {
  if (debug == 0) return;
  printf(SHORT_SEP "\n");
  printf("%s\n", prefix);
  printf("Socket File Descriptor: %d\n", sock.socket.fd);
  /* The state must lie between 0 and 7; a zeroed socket prints as IDLE. */
  printf("Socket Protocol State: %s\n", protocol_states[sock.socket.state]);
  printf("Socket Address IP: %.*s\n",
         size_or_zero(sock.socket.addr.ip_addr, sock.socket.addr.ip_addr_size),
         text_or_empty(sock.socket.addr.ip_addr));
  printf("Socket Address Port: %hu\n", sock.socket.addr.port);
  printf("Remote Address IP: %.*s\n",
         size_or_zero(sock.dist_addr.ip_addr, sock.dist_addr.ip_addr_size),
         text_or_empty(sock.dist_addr.ip_addr));
  printf("Remote Address Port: %hu\n", sock.dist_addr.port);
  printf("Local Sequence Number: %d\n", sock.NoSeqLoc);
  printf("Remote Sequence Number: %d\n", sock.NoSeqDist);
  printf(SHORT_SEP "\n");
}

void display_velto_sock_addr(velto_sock_addr addr, char* prefix) {
  printf(SHORT_SEP "\n");
  if (debug == 0) return;
  printf("%s\n", prefix);
  /* The size may count the terminating NUL, as it does for "localhost" with 10; printf stops at
     the NUL anyway. */
  printf("IP Address: %.*s\n", size_or_zero(addr.ip_addr, addr.ip_addr_size),
         text_or_empty(addr.ip_addr));
  printf("Port: %hu\n", addr.port);
  printf(SHORT_SEP "\n");
}

void error(char* message, int line) {
  printf("%s at line %d\n", message, line);
  /* Does not return, so callers need no error path after it. */
  exit(1);
}
