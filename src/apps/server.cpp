// The server program: accepts one connection and prints every message it
// receives until a signal stops it. On SIGINT or SIGTERM it first writes out
// what it has buffered, then dies of that signal.
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <thread>

#include "apps/options.h"
#include "velto.h"

namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Every thread inherits the blocked mask, so only this one takes the signals,
// outside any handler, where stdio is safe.
void wait_for_stop() {
  const sigset_t set = stop_signals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  std::fflush(stdout);
  std::signal(sig, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  std::raise(sig);
}

}  // namespace

int main(int argc, char* argv[]) {
  const command_line line = read_command_line(program::server, argc, argv);
  if (line.what != command_line::verdict::run) return answer_command_line(program::server, line);
  apply_options(line.opts);
  // Into a file or a pipe the traces go out in large blocks: far fewer writes.
  if (isatty(STDOUT_FILENO) == 0) std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(wait_for_stop).detach();

  static const char kOwnIp[] = "127.0.0.1";
  velto_sock_addr addr{kOwnIp, static_cast<int32_t>(sizeof(kOwnIp)), 1234};
  velto_sock_addr remote_addr{};

  const int sockfd = velto_socket(SERVER);
  if (sockfd == -1) {
    std::printf("[KESTO] Erreur a la creation du socket VELTO!\n");
    say(start_failure_line(program::server, velto_socket_failure()));
    return 1;
  }
  std::printf("[KESTO] Creation du socket VELTO: OK\n");
  if (velto_bind(sockfd, addr) == -1) {
    std::printf("[KESTO] Erreur lors du bind du socket VELTO!\n");
    say(bind_failure_line());
    return 1;
  }
  std::printf("[KESTO] Bind du socket VELTO: OK\n");
  if (velto_accept(sockfd, &remote_addr) == -1) {
    std::printf("[KESTO] Erreur lors de l'accept sur le socket VELTO!\n");
    say(accept_failure_line());
    return 1;
  }
  std::printf("[KESTO] Accept sur le socket VELTO: OK\n");

  char chaine[1000] = {};
  std::printf("[KESTO] Appuyez sur CTRL+C pour quitter ...\n");
  for (;;) {
    std::printf("[KESTO] Attente d'une donnee, appel de velto_recv ...\n");
    const int rcv_size = velto_recv(sockfd, chaine, sizeof(chaine));
    std::printf("[KESTO] Reception d'un message de taille : %d\n", rcv_size);
    // Never past the buffer: a full message need not carry a zero byte.
    std::printf("[KESTO] Message Recu : %.*s", static_cast<int>(sizeof(chaine)), chaine);
  }
}
