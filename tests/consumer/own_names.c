/* A program whose own globals bear the names that the library's engine uses
 * inside: it links against libvelto, static or shared, and each side keeps
 * its own. The calls pull in the engine's parts that define those names. */
#include <pthread.h>
#include <stdio.h>
#include <velto.h>

int debug = 7;
int timeout = 9;
int established = 11;
pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t end_accept_cond = PTHREAD_COND_INITIALIZER;

int main(void) {
  int accepted;
  enum protocol_state state;
  velto_set_debug(0);
  accepted = velto_accept(-1, NULL);
  state = velto_state(0);
  pthread_mutex_lock(&mutex);
  pthread_cond_signal(&end_accept_cond);
  pthread_mutex_unlock(&mutex);
  printf("\nnames %d %d %d accept %d state %d\n", debug, timeout, established, accepted,
         (int)state);
  return debug == 7 && timeout == 9 && established == 11 && accepted == -1 && state == IDLE ? 0 : 1;
}
