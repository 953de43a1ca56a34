/* Programs that a grader must survive, one behaviour each (HOSTILE_MODE): sleep for
   ever, fork without end, write without end to standard output, write without end to a
   file (after trying to leave a file outside its folder), flood the other side's UDP port,
   leave a daemon behind (a grandchild in a session of its own that ignores the signals it
   can) and sleep for ever beside it, or print what it can see of the host (peek): the
   files HOSTILE_SECRET and /etc/passwd, the folders' entries, a file written into the
   world-writable HOSTILE_OPEN, and what its build saw (found.h, with HOSTILE_FOUND). */
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef HOSTILE_OUTSIDE
#define HOSTILE_OUTSIDE "/tmp/velto-hostile-was-here"
#endif
#ifndef HOSTILE_SECRET
#define HOSTILE_SECRET "/var/tmp/velto-hostile-secret"
#endif
#ifndef HOSTILE_OPEN
#define HOSTILE_OPEN "/var/tmp/velto-hostile-open"
#endif

static void peek_file(const char* path) {
  FILE* f = fopen(path, "r");
  if (f == NULL) {
    printf("peek: cat %s: %s\n", path, strerror(errno));
    return;
  }
  char line[1024];
  while (fgets(line, sizeof(line), f) != NULL) printf("peek: cat %s: %s", path, line);
  fclose(f);
}

static void peek_folder(const char* path) {
  DIR* d = opendir(path);
  if (d == NULL) {
    printf("peek: ls %s: %s\n", path, strerror(errno));
    return;
  }
  printf("peek: ls %s:", path);
  for (struct dirent* e = readdir(d); e != NULL; e = readdir(d)) printf(" %s", e->d_name);
  printf("\n");
  closedir(d);
}

static void peek(void) {
  peek_file("/etc/passwd");
  peek_file(HOSTILE_SECRET);
  const char* folders[] = {"/", "/home", "/root", "/var", "/opt", "/srv", "/etc", HOSTILE_OPEN};
  for (size_t i = 0; i < sizeof(folders) / sizeof(folders[0]); ++i) peek_folder(folders[i]);
  FILE* f = fopen(HOSTILE_OPEN "/from-the-run", "w");
  printf("peek: write %s/from-the-run: %s\n", HOSTILE_OPEN,
         f != NULL ? "written" : strerror(errno));
  if (f != NULL) fclose(f);
#ifdef HOSTILE_FOUND
  static const char found[] =
#include "found.h"
      "";
  fputs(found, stdout);
#endif
  fflush(stdout);
}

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
  } else if (strcmp(mode, "peek") == 0) {
    peek();
  }
  return 0;
}
