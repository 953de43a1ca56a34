/*
 * Joins the protocol logic to its UDP transport: PDUs go out and come in through the IP_ calls,
 * and received payloads wait in a queue between the reception thread and the application.
 */
#ifndef VELTO_CORE_H
#define VELTO_CORE_H

#include <stdint.h>
#include <sys/queue.h>

#include "velto.h"

typedef struct {
  char* data;
  int32_t size;
} ip_payload;

/* Owns its own heap copy of the bytes, which app_buffer_get frees with the entry. */
typedef struct app_buffer_entry {
  velto_payload bf;
  TAILQ_ENTRY(app_buffer_entry) entries;
} app_buffer_entry;

TAILQ_HEAD(tailhead, app_buffer_entry);

int initialize_components(start_mode mode);
int IP_send(velto_pdu pk, velto_sock_addr addr);
/* timeout is in milliseconds; 0 blocks without limit. */
int IP_recv(velto_pdu* pk, velto_sock_addr* addr, uint64_t timeout);
void set_loss_rate(uint16_t rate);

velto_payload get_full_stream(velto_pdu pk);
velto_header get_velto_header(ip_payload packet);
velto_payload get_velto_data(ip_payload buff);

void app_buffer_put(velto_payload bf);
int app_buffer_get(velto_payload app_buff);

/* utilises entre les fichiers du coeur */
void app_buffer_init(void);
void* listening(void* arg);
int velto_core_send(velto_payload buff);
int full_send(velto_payload buff);
void print_header(velto_pdu bf);
uint64_t get_now_time_usec(void);
uint64_t get_now_time_msec(void);
int min_size(int s1, int s2);

#endif
