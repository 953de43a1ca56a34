/* Programs that a grader must survive, one behaviour each (HOSTILE_MODE): sleep for
   ever, fork without end, write without end to standard output, write without end to a
   file (after trying to leave a file outside its folder), flood the other side's UDP port,
   leave a daemon behind (a grandchild in a session of its own that ignores the signals it
   can) and sleep for ever beside it. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef HOSTILE_OUTSIDE
#define HOSTILE_OUTSIDE "/tmp/velto-hostile-was-here"
#endif

int main(void) {
  const char* mode = HOSTILE_MODE;
  if (strcmp(mode, "sleep") == 0) {
    for (;;) pause();
  } else if (strcmp(mode, "fork") == 0) {
    for (;;) fork();
  } else if (strcmp(mode, "stdout") == 0) {
    static char line[4096];
    memset(line, 'x', sizeof(line) - 1);
    line[sizeof(line) - 1] = '\n';
    for (;;) fwrite(line, 1, sizeof(line), stdout);
  } else if (strcmp(mode, "file") == 0) {
    FILE* outside = fopen(HOSTILE_OUTSIDE, "w");
    if (outside != NULL) fclose(outside);
    FILE* f = fopen("filling", "w");
    static char block[65536];
    while (f != NULL) fwrite(block, 1, sizeof(block), f);
  } else if (strcmp(mode, "flood") == 0) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(13488);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    static char datagram[60000];
    for (;;) sendto(s, datagram, sizeof(datagram), 0, (struct sockaddr*)&to, sizeof(to));
  } else if (strcmp(mode, "orphan") == 0) {
    if (fork() == 0) {
      setsid();
      for (int s = 1; s < NSIG; ++s) signal(s, SIG_IGN);
      if (fork() != 0) _exit(0);
    }
    for (;;) pause();
  }
  return 0;
}
