/* A program outside the project that uses the installed library; the
 * consumer test builds it as C and as C++. It starts a server endpoint on the
 * fixed UDP port (run it in a private network namespace) and checks the
 * answers of the socket calls, that the event log refuses a path it cannot
 * write, and the version the package announced. */
#include <api/velto_core.h>
#include <stdio.h>
#include <string.h>
#include <velto.h>
#include <velto_events.h>

int main(void) {
  static const char own_ip[] = "127.0.0.1";
  struct velto_sock_addr addr = {own_ip, (int32_t)sizeof own_ip, 1234};
  char buf[4];
  const int events = velto_events_open("/nonexistent/run.qlog", SERVER);
  const int fd = velto_socket(SERVER);
  const int bound = velto_bind(fd, addr);
  const int bound_again = velto_bind(fd, addr);
  const int received = velto_recv(fd + 7, buf, (int)sizeof buf);
  const int closed = velto_close(fd);
  printf("\nVELTO %s socket %d bind %d %d recv %d close %d\n", VELTO_VERSION, fd, bound,
         bound_again, received, closed);
  if (strcmp(VELTO_VERSION, PACKAGE_VERSION) != 0) {
    fprintf(stderr, "velto.h says %s, the package %s\n", VELTO_VERSION, PACKAGE_VERSION);
    return 1;
  }
  if (events != -1) {
    fprintf(stderr, "velto_events_open wrote to /nonexistent\n");
    return 1;
  }
  return fd == 0 && bound == 0 && bound_again == -1 && received == -1 && closed == -1 ? 0 : 1;
}
