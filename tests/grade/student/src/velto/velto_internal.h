/*
 * Declares the socket table, the globals and the helpers that the library's own sources share. The
 * variables are defined once in velto.c, and each table entry joins the public socket with its
 * peer address, sequence numbers and ring of recent values.
 */
#ifndef VELTO_INTERNAL_H
#define VELTO_INTERNAL_H

#include <pthread.h>
#include <stdint.h>

#include "velto.h"

#define MAX_SOCKETS 1024

/* last_index is the slot that the next value goes into, not the newest one. It must stay between 0
   and 9, as it indexes table unchecked. */
typedef struct {
  int8_t table[10];
  int8_t last_index;
} circularBuffer;

/* The sequence numbers are 8 bits wide here, while a PDU's header takes 32-bit ones. */
typedef struct {
  velto_sock socket;
  velto_sock_addr dist_addr;
  int8_t NoSeqLoc;
  int8_t NoSeqDist;
  circularBuffer buffer;
} enhanced_socket;

typedef struct {
  int socket;
  velto_pdu pdu_r;
} arg_thread;

extern enhanced_socket tab_sockets[MAX_SOCKETS];
extern int socket_desc;
extern int timeout;
extern char debug;
extern int established;

extern pthread_mutex_t mutex;
extern pthread_cond_t end_accept_cond;
extern pthread_t attente_ack_tid;

#define APPEL "[VELTO] Appel de la fonction: "
#define APPEL_CLOSE "[VELTO] Appel de la fonction :  "

int valid_socket(int socket);
void set_velto_pdu(velto_pdu* pdu, uint16_t source_port, uint16_t dest_port, uint32_t seq_num,
                   uint32_t ack_num, uint8_t syn, uint8_t ack, uint8_t fin, char* data, int size);
int bound_socket(int socket);
int same_addr(velto_sock_addr addr1, velto_sock_addr addr2);
int accept_loss(int socket);
void addValueCircularBuff(circularBuffer* buffer, int8_t Value);

void display_velto_pdu(velto_pdu pdu, char* prefix);
void display_enhanced_socket(enhanced_socket sock, char* prefix);
void display_velto_sock_addr(velto_sock_addr addr, char* prefix);
void error(char* message, int line);

void process_syn_pdu(velto_pdu pdu, velto_sock_addr addr, int socket);
void* attente_ack(void* arg);

#endif
