#include <velto.h>

#include <cstdio>

// Links the whole socket API; opens nothing.
int main() {
  char buf[4];
  const int closed = velto_close(7);
  const int received = velto_recv(7, buf, sizeof(buf));
  std::printf("velto_close %d velto_recv %d\n", closed, received);
  return closed == -1 && received == -1 ? 0 : 1;
}
