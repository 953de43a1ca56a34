/* A server socket on protocol port 1234, and what each call answers: a second
 * bind of the same socket, a read on a descriptor never handed out and a close
 * fail. It takes UDP port 13487: run it where no server runs. */
#include <api/velto_core.h>
#include <stdio.h>
#include <velto.h>

int main(void) {
  static const char own_ip[] = "127.0.0.1";
  struct velto_sock_addr addr = {own_ip, (int32_t)sizeof own_ip, 1234};
  char buf[4];
  set_loss_rate(0); /* the core's loss simulation: none, as by default */
  const int fd = velto_socket(SERVER);
  const int bound = velto_bind(fd, addr);
  const int bound_again = velto_bind(fd, addr);
  const int received = velto_recv(fd + 7, buf, (int)sizeof buf);
  const int closed = velto_close(fd);
  printf("\nVELTO %s socket %d bind %d %d recv %d close %d\n", VELTO_VERSION, fd, bound,
         bound_again, received, closed);
  return fd == 0 && bound == 0 && bound_again == -1 && received == -1 && closed == -1 ? 0 : 1;
}
