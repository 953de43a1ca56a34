// The client program: opens a connection to the server and sends each line of
// standard input, every byte of it and a terminating zero byte, as one message.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "api/velto_core.h"
#include "apps/connect_status.h"
#include "apps/line_reader.h"
#include "apps/options.h"
#include "apps/stop_signal.h"
#include "velto.h"
#include "velto_events.h"
#include "velto_rules.h"
#include "velto_writer.h"

int main(int argc, char* argv[]) {
  const command_line line = read_command_line(program::client, argc, argv);
  if (line.what != command_line::verdict::run) return answer_command_line(program::client, line);
  velto_output_setup();
  stop_on_signal();
  apply_options(line.opts);
  // Refused before the socket: with standard input closed, the socket would
  // take its descriptor; a directory would fail only after the connect.
  const bool input_checked = velto_departs(VELTO_INPUT_CHECKED) != 0;
  if (const int why = input_checked ? unreadable_input(STDIN_FILENO) : 0; why != 0) {
    say(input_refusal_line(why));
    return 1;
  }
  if (!open_event_log(program::client, line.opts)) return 1;
  static const char kServerIp[] = "127.0.0.1";
  velto_sock_addr addr{kServerIp, static_cast<int32_t>(sizeof(kServerIp)), 1234};

  const int sockfd = velto_socket(CLIENT);
  if (sockfd == -1) {
    velto_print("[KESTO] Erreur a la creation du socket VELTO!\n");
    say(start_failure_line(program::client, velto_socket_failure()));
    return 1;
  }
  velto_print("[KESTO] Creation du socket VELTO: OK\n");
  if (connect_showing_status(sockfd, addr, line.opts.loss.value_or(0)) == -1) {
    const int why = errno;
    velto_print("[KESTO] Erreur a la connexion du socket VELTO!\n");
    say(connect_failure_line(why));
    return 1;
  }
  velto_print("[KESTO] Connexion du socket VELTO: OK\n");

  // Lines come from a file or a pipe in large reads, not one read per few lines.
  static char input_buffer[1 << 16];
  std::setvbuf(stdin, input_buffer, _IOFBF, sizeof(input_buffer));
  char chaine[1000] = {};
  velto_print("[KESTO] Entrez vos message a envoyer, CTRL+D pour quitter\n");
  long read = 0;
  long lines = 0;
  int send_error = 0;
  // Every byte read travels, zero bytes inside a line too, then a zero byte;
  // as first written, the line up to its first zero byte.
  // Reading may wait: what is printed goes out first. A line already read
  // ahead is sent at once, and the text goes out while its ACK is awaited.
  const bool whole_line = velto_departs(VELTO_WHOLE_LINE) != 0;
  while ((line_waiting(stdin, sizeof(chaine)) || (velto_flush(), true)) &&
         (read = read_line(stdin, chaine, sizeof(chaine))) > 0) {
    const int n =
        static_cast<int>(whole_line ? static_cast<size_t>(read) : std::strlen(chaine)) + 1;
    const int sent_size = velto_send(sockfd, chaine, n);
    const int why = errno;
    ++lines;
    velto_print("[KESTO] Appel de velto_send avec un message de taille : %lu\n",
                static_cast<unsigned long>(n));
    velto_print("[KESTO] Appel de velto_send valeur de retour : %d\n", sent_size);
    // The socket could not send: whether the server took this line is not
    // known, and a next line would go with the same sequence bit, so the
    // client stops here rather than risk a line taken for a repetition.
    if (sent_size == -1) {
      send_error = why;
      break;
    }
  }
  if (send_error != 0) say(send_failure_line(lines, send_error));
  // A read error ends the loop as the end of input does, but it is a
  // failure: the socket is closed all the same, then the status says so.
  if (read < 0) say(input_failure_line(errno));
  velto_close(sockfd);
  // The log's last records are written now, so that its status can say
  // whether they could be: the network lets its held datagrams out first.
  velto_net_finish();
  velto_events_close();
  // Written out now, so that the status can say whether it could be.
  velto_flush_all();
  const bool input_failed = read < 0 && input_checked;
  return input_failed || send_error != 0 || velto_events_failure() != 0 ||
                 velto_output_failure() != 0
             ? 1
             : 0;
}
