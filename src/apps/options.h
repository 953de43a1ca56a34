// The two programs' command line and what they say to people on standard
// error: option parsing, the usage texts, and the English line of each
// failure. Standard output stays the protocol's; nothing here writes to it
// but the help.
#ifndef VELTO_APPS_OPTIONS_H
#define VELTO_APPS_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>

#include "api/velto_core.h"
#include "velto.h"
#include "velto_rules.h"

enum class program { client, server };

struct options {
  bool quiet = false;                   // -q: the trace blocks off
  std::optional<uint16_t> loss;         // --loss: percentage of sent datagrams dropped
  std::optional<unsigned> seed;         // --seed: the loss simulation's seed
  std::string events;                   // --events: the event log's path; empty for none
  std::optional<velto_net_rules> net;   // --net: the network below the loss simulation
  std::string net_text;                 // --net as written
  std::optional<size_t> events_bytes;   // --events-bytes: a datagram's bytes kept in the log
  std::optional<uint64_t> queue_bytes;  // --queue-bytes: the server's bound on queued messages
  velto_rules_edition rules = VELTO_RULES_VELTO;  // --rules
};

// What a command line asks for. For refused, complaint is the line that names
// the offending word.
struct command_line {
  enum class verdict { run, help, version, refused };
  verdict what = verdict::run;
  options opts;
  std::string complaint;
};

// Also notes the name the program was run by (argv[0] without its folder),
// which every text of this module then uses.
command_line read_command_line(program p, int argc, char* argv[]);

// Answers a command line that is not run: the help or the version on
// standard output (0; 1, said, when it cannot be written), or the complaint,
// with a pointer to --help, on standard error (2). Returns the status.
int answer_command_line(program p, const command_line& line);

// Turns on what the options ask for; before the program's first socket call.
void apply_options(const options& opts);

// Opens the event log that --events names, if any. false, the reason said
// on standard error, when it cannot be written.
bool open_event_log(program p, const options& opts);

std::string usage_text(program p);
// What --version prints: the program, the version, the licence.
std::string version_text(program p);

// The failures the programs report, each in one English line without its newline.
std::string start_failure_line(program p, velto_start_failure why);
std::string bind_failure_line();
std::string accept_failure_line();
std::string connect_failure_line(int error);
std::string input_failure_line(int error);
// velto_send of the line-th line failed with error: the client stops.
std::string send_failure_line(long line, int error);
// Why the client will not start on its standard input (EBADF: closed, EISDIR: a directory).
std::string input_refusal_line(int error);

// The stop path's line when standard output's reader left text unwritten:
// it took nothing for the stall time (stalled), or too little in the stop's time.
std::string unwritten_output_line(unsigned long long bytes, bool stalled);

// What the client shows while it connects.
std::string connect_status_line(long seconds, bool answered);
// loss: the client's own --loss, which may be why nothing answers.
std::string no_answer_line(long seconds, unsigned loss);

// Writes line and a newline to standard error in one call.
void say(const std::string& line);

#endif
