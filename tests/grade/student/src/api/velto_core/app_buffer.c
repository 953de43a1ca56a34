/*
 * Carries received payloads from the reception thread to the application through a first-in,
 * first-out queue under one mutex. The thread loops on IP_recv and hands each PDU to
 * process_received_PDU, which queues accepted data; app_buffer_get sleeps until there is an entry.
 * app_buffer_init must run before either side touches the queue.
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "api/velto_core.h"

static struct tailhead app_buffer_head;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t buffer_empty_cond;

void app_buffer_init(void) {
  TAILQ_INIT(&app_buffer_head);
  pthread_cond_init(&buffer_empty_cond, NULL);
}

int min_size(int s1, int s2) {
  return s1 < s2 ? s1 : s2;
}

void* listening(void* arg) {
  (void)arg;
  const int32_t payload_size = 1485;
  velto_pdu pdu_tmp;
  velto_sock_addr remote;
  int32_t recv_size;

  pthread_mutex_init(&lock, NULL);
  printf("[VELTO-CORE] Demarrage du thread de reception reseau...\n");

  memset(&pdu_tmp, 0, sizeof(pdu_tmp));
  memset(&remote, 0, sizeof(remote));
  pdu_tmp.payload.data = malloc(payload_size);

  for (;;) {
    /* Set again each round because IP_recv reads it as the room available and overwrites it with
       the length received. */
    pdu_tmp.payload.size = payload_size;
    printf("je vais recv\n");
    recv_size = IP_recv(&pdu_tmp, &remote, 0);
    printf("j'ai recv\n");
    if (recv_size == -1) {
      printf("Error in recv\n");
      continue;
    }
    process_received_PDU(pdu_tmp, remote);
  }
  return NULL;
}

void app_buffer_put(velto_payload bf) {
  app_buffer_entry* e = malloc(sizeof(*e));
  e->bf.size = bf.size;
  e->bf.data = malloc(bf.size > 0 ? bf.size : 1);
  /* Copied because listening reuses its single receive buffer for the next datagram. */
  if (bf.size > 0) memcpy(e->bf.data, bf.data, bf.size);

  pthread_mutex_lock(&lock);
  TAILQ_INSERT_TAIL(&app_buffer_head, e, entries);
  pthread_mutex_unlock(&lock);
  pthread_cond_broadcast(&buffer_empty_cond);
}

int app_buffer_get(velto_payload app_buff) {
  pthread_mutex_lock(&lock);
  while (TAILQ_EMPTY(&app_buffer_head)) pthread_cond_wait(&buffer_empty_cond, &lock);
  app_buffer_entry* e = TAILQ_FIRST(&app_buffer_head);
  /* One call consumes one entry: a 1200-byte entry read with room for 1000 returns 1000, and the
     rest goes with the entry. */
  int n = min_size(e->bf.size, app_buff.size);
  if (n > 0) memcpy(app_buff.data, e->bf.data, n);
  TAILQ_REMOVE(&app_buffer_head, e, entries);
  pthread_mutex_unlock(&lock);

  free(e->bf.data);
  free(e);
  return n;
}
