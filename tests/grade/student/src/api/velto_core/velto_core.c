/*
 * Carries PDUs over one UDP socket on the loopback interface, between two fixed ports. IP_send
 * flattens a PDU into header and payload and passes it through a simulated loss; IP_recv does the
 * reverse. Both depend on initialize_components, which opens the socket, sets the fixed
 * destination and, for the server alone, prepares the receive queue and starts the reception
 * thread.
 */
#define _GNU_SOURCE
#include "api/velto_core.h"

#include <math.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#define SERVER_UDP_PORT 13487
#define CLIENT_UDP_PORT 13488
/* 2 + 2 + 4 + 4 + 1 + 1 + 1 bytes. The fields are copied one by one because sizeof(velto_header)
   also counts padding, usually giving 16. */
#define HEADER_SIZE 15

static const char loopback_name[] = "localhost";

/* -1 until the socket is ready, then 1; IP_send and IP_recv return -1 while it is -1. */
static int32_t initialized = -1;
static int32_t sys_socket;
static struct sockaddr_in remote_addr;
static pthread_t listen_th;
static uint16_t loss_rate = 0;

/* ---- format des datagrammes ---- */

static void write_header(char* out, velto_header h) {
  /* The numbers travel in the host's byte order, so both ends must share it. memcpy also avoids
     unaligned access; the offsets here and in read_header must change together. */
  memcpy(out + 0, &h.source_port, 2);
  memcpy(out + 2, &h.dest_port, 2);
  memcpy(out + 4, &h.seq_num, 4);
  memcpy(out + 8, &h.ack_num, 4);
  out[12] = (char)h.syn;
  out[13] = (char)h.ack;
  out[14] = (char)h.fin;
}

static velto_header read_header(const char* in) {
  velto_header h;
  memcpy(&h.source_port, in + 0, 2);
  memcpy(&h.dest_port, in + 2, 2);
  memcpy(&h.seq_num, in + 4, 4);
  memcpy(&h.ack_num, in + 8, 4);
  h.syn = (uint8_t)in[12];
  h.ack = (uint8_t)in[13];
  h.fin = (uint8_t)in[14];
  return h;
}

velto_payload get_full_stream(velto_pdu pk) {
  velto_payload out;
  /* A 20-byte payload gives a 35-byte datagram, a PDU without payload 15. The caller frees
     out.data. */
  out.size = pk.payload.size + HEADER_SIZE;
  out.data = malloc(out.size);
  write_header(out.data, pk.header);
  if (pk.payload.size > 0) memcpy(out.data + HEADER_SIZE, pk.payload.data, pk.payload.size);
  return out;
}

velto_header get_velto_header(ip_payload packet) {
  return read_header(packet.data);
}

velto_payload get_velto_data(ip_payload buff) {
  velto_payload out;
  out.size = buff.size - HEADER_SIZE;
  /* At least one byte, so that a header-only packet of 15 bytes still yields a buffer for the
     caller to free. */
  out.data = malloc(out.size > 0 ? out.size : 1);
  if (out.size > 0) memcpy(out.data, buff.data + HEADER_SIZE, out.size);
  return out;
}

/* ---- point d'acces UDP ---- */

static int lookup_remote(uint16_t port) {
  struct hostent* he = gethostbyname(loopback_name);
  if (he == NULL || he->h_addrtype != AF_INET || he->h_addr_list[0] == NULL) return -1;
  memset(&remote_addr, 0, sizeof(remote_addr));
  remote_addr.sin_family = AF_INET;
  remote_addr.sin_port = htons(port);
  /* h_addr_list already holds the address in network byte order, hence no htonl; it is copied out
     because a later lookup may overwrite the resolver's storage. */
  memcpy(&remote_addr.sin_addr, he->h_addr_list[0], sizeof(struct in_addr));
  return 0;
}

static int bind_local(uint16_t port) {
  struct sockaddr_in local;
  memset(&local, 0, sizeof(local));
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return bind(sys_socket, (struct sockaddr*)&local, sizeof(local));
}

int initialize_components(start_mode mode) {
  /* After a success, later calls return 1 without a second socket; after a failure, the next call
     starts afresh. */
  if (initialized != -1) return initialized;

  sys_socket = socket(AF_INET, SOCK_DGRAM, 0);
  if (sys_socket < 0) return -1;
  initialized = 1;

  if (mode == SERVER) {
    app_buffer_init();
    if (bind_local(SERVER_UDP_PORT) < 0) {
      initialized = -1;
    } else if (lookup_remote(CLIENT_UDP_PORT) < 0) {
      initialized = -1;
    } else {
      initialized = 1;
    }
  } else {
    if (lookup_remote(SERVER_UDP_PORT) < 0)
      initialized = -1;
    else if (bind_local(CLIENT_UDP_PORT) < 0)
      initialized = -1;
  }

  /* Started last, since listening calls IP_recv, which needs initialized to be 1 and the socket
     bound. A client gets no thread: velto_connect and velto_send read the socket themselves, and a
     second reader would take their ACKs. */
  if (initialized == 1 && mode == SERVER) {
    if (pthread_create(&listen_th, NULL, listening, NULL) != 0) {
      fprintf(stderr, "cannot start the reception thread\n");
      initialized = -1;
    }
  }
  if (initialized == -1) close(sys_socket);
  return initialized;
}

void set_loss_rate(uint16_t rate) {
  loss_rate = rate;
}

int velto_core_send(velto_payload buff) {
  int r = rand();
  /* loss_rate is a percentage, from 0 to 100. With 25 the threshold is 536870912, so about a
     quarter of the draws of a 31-bit rand() fall at or below it and are dropped; with 100 all of
     them do. */
  int threshold = (int)lround((double)loss_rate / 100.0 * 2147483647.0);
  if (r > threshold)
    return (int)sendto(sys_socket, buff.data, buff.size, 0, (struct sockaddr*)&remote_addr,
                       sizeof(remote_addr));
  printf("[VELTO-CORE] Perte du paquet\n");
  /* Reports the full size, so a simulated loss looks like a successful send and the caller learns
     of it only from the missing answer. */
  return buff.size;
}

int full_send(velto_payload buff) {
  /* Same datagram and destination as velto_core_send, but without the simulated loss. */
  return (int)sendto(sys_socket, buff.data, buff.size, 0, (struct sockaddr*)&remote_addr,
                     sizeof(remote_addr));
}

int IP_send(velto_pdu pk, velto_sock_addr addr) {
  (void)addr; /* tout part vers la destination fixe */
  if (initialized == -1) return -1;
  velto_payload buff = get_full_stream(pk);
  int r = velto_core_send(buff);
  free(buff.data);
  if (r == -1) return -1;
  /* Counts payload bytes only, so a SYN or an ACK without payload returns 0, not an error. */
  return r - HEADER_SIZE;
}

int IP_recv(velto_pdu* pk, velto_sock_addr* addr, uint64_t timeout) {
  if (initialized == -1) return -1;

  struct timeval tv;
  /* Milliseconds split in two: 2500 gives 2 s and 500000 us. With 0 both fields are zero, which
     SO_RCVTIMEO takes as no time limit. */
  tv.tv_sec = (time_t)(timeout / 1000);
  tv.tv_usec = (suseconds_t)((timeout % 1000) * 1000);

  /* On entry payload.size is the room at payload.data. With 0 the 15 bytes still hold a header,
     which is how the active side waits for ACKs; recvfrom cuts off what does not fit. */
  int cap = pk->payload.size + HEADER_SIZE;
  char* staging = malloc(cap);
  int result;

  if (setsockopt(sys_socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) < 0) {
    result = -1;
  } else {
    ssize_t n = recvfrom(sys_socket, staging, cap, 0, NULL, NULL);
    /* One test covers a timeout or socket error (n is -1) and a datagram too short for a header;
       the caller sees -1 for each of them. */
    if (n < HEADER_SIZE) {
      result = -1;
    } else {
      pk->header = read_header(staging);
      pk->payload.size = (int32_t)n - HEADER_SIZE;
      if (pk->payload.size > 0) memcpy(pk->payload.data, staging + HEADER_SIZE, pk->payload.size);
      if (addr != NULL) {
        /* The sender is described by the constant host name and the port in the header, not by the
           UDP source. The pointer refers to static storage and must not be freed. */
        addr->ip_addr = (char*)loopback_name;
        addr->ip_addr_size = (int32_t)strlen(loopback_name) + 1;
        addr->port = pk->header.source_port;
      }
      result = (int)n - HEADER_SIZE;
    }
  }
  free(staging);
  return result;
}

void print_header(velto_pdu bf) {
  printf("\nSP: %d, DP: %d, SEQ: %d, ACK: %d", bf.header.source_port, bf.header.dest_port,
         bf.header.seq_num, bf.header.ack_num);
}

uint64_t get_now_time_usec(void) {
  struct timespec ts;
  /* Wall-clock time, which can jump when the system clock is set. */
  clock_gettime(CLOCK_REALTIME, &ts);
  return (uint64_t)ts.tv_sec * 1000000 + (uint64_t)ts.tv_nsec / 1000;
}

uint64_t get_now_time_msec(void) {
  return get_now_time_usec() / 1000;
}
