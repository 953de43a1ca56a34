/* A C program that prints lines of its own between VELTO calls, in either
 * role: "server" accepts a connection and takes two messages, "client"
 * connects and sends two. call_order_test reads its output. */
#include <stdio.h>
#include <string.h>
#include <velto.h>

/* Each VELTO call is bracketed by two "app:" lines, one printed before it and one with its result
   after, so that whatever the call prints can be placed between them. The results are only printed
   and do not steer the program: either role runs its whole sequence and returns 0. */
static void show(const char* what, int result) {
  printf("app: %s returned %d\n", what, result);
}

static int open_socket(enum start_mode sm) {
  int fd;
  printf("app: velto_socket\n");
  fd = velto_socket(sm);
  show("velto_socket", fd);
  return fd;
}

static int serve(void) {
  static const char own_ip[] = "127.0.0.1";
  struct velto_sock_addr addr = {own_ip, (int32_t)sizeof own_ip, 1234};
  char mesg[100];
  const int fd = open_socket(SERVER);
  int i;
  printf("app: velto_bind\n");
  show("velto_bind", velto_bind(fd, addr));
  printf("app: velto_accept\n");
  show("velto_accept", velto_accept(fd, NULL));
  /* Two turns, one for each message the client role sends. */
  for (i = 0; i < 2; ++i) {
    printf("app: velto_recv\n");
    show("velto_recv", velto_recv(fd, mesg, (int)sizeof mesg));
  }
  printf("app: velto_close\n");
  show("velto_close", velto_close(fd));
  return 0;
}

static int send_two(void) {
  static const char server_ip[] = "127.0.0.1";
  struct velto_sock_addr addr = {server_ip, (int32_t)sizeof server_ip, 1234};
  char bonjour[] = "bonjour";
  char salut[] = "salut";
  const int fd = open_socket(CLIENT);
  printf("app: velto_connect\n");
  show("velto_connect", velto_connect(fd, addr));
  printf("app: velto_send\n");
  /* sizeof sends the terminating null too, 8 bytes here and 6 for "salut"; both fit the server's
     100-byte buffer. */
  show("velto_send", velto_send(fd, bonjour, (int)sizeof bonjour));
  printf("app: velto_send\n");
  show("velto_send", velto_send(fd, salut, (int)sizeof salut));
  printf("app: velto_close\n");
  show("velto_close", velto_close(fd));
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "server") == 0) return serve();
  if (argc == 2 && strcmp(argv[1], "client") == 0) return send_two();
  /* Goes to stderr, keeping standard output for the call lines. */
  fprintf(stderr, "usage: call_order server|client\n");
  return 1;
}
