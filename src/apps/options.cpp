// The programs' command line (getopt_long), their usage texts and the English
// wording of their failures, on the application thread.
#include "apps/options.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/velto_core.h"
#include "apps/net_rules.h"
#include "velto_events.h"
#include "velto_rules.h"
#include "velto_writer.h"

namespace {

// The name the program was run by, without its folder: velto-server when
// installed, server in the build tree. Set by read_command_line.
std::string invoked_name;

// The name from argv[0] wins whichever program p is; p decides only while invoked_name is empty,
// that is before read_command_line has run or when argv[0] gave no name.
std::string name_of(program p) {
  if (!invoked_name.empty()) return invoked_name;
  return p == program::client ? "client" : "server";
}

// Another command of VELTO as this program's user runs it: velto-NAME beside
// an installed program, tools/NAME from a checkout.
std::string tool(const char* name) {
  // Run as velto-server, tool("ladder") gives velto-ladder; run as server, or with no name known,
  // it gives tools/ladder.
  return std::string(invoked_name.starts_with("velto-") ? "velto-" : "tools/") + name;
}

// The 999 bytes follow from the client's 1000-byte line buffer, where read_line keeps one place
// for the zero byte. The text is fixed, so a change to that buffer or to the ports has to be made
// here too.
const char* const kClientAbout =
    "Opens a VELTO connection to the server on this host and sends each line of\n"
    "standard input as one message: its bytes and a terminating zero byte. The\n"
    "protocol's trace goes to standard output.\n"
    "\n"
    "The client binds UDP port 13488 on 127.0.0.1 and sends to the server's UDP\n"
    "port 13487 (protocol port 1234). Connecting takes 25 to 35 s by design; while\n"
    "no server answers it keeps trying. A line longer than 999 bytes travels as\n"
    "several messages.\n";

const char* const kServerAbout =
    "Accepts one VELTO connection on this host and prints every message it\n"
    "receives. The protocol's trace goes to standard output.\n"
    "\n"
    "The server binds UDP port 13487 on 127.0.0.1 and sends to the client's UDP\n"
    "port 13488; its protocol port is 1234. It serves one connection per run:\n"
    "restart it for a new client.\n";

// Built on each call, since the ladder command's name depends on how the program was run and
// --queue-bytes is listed for the server alone, the one program for which read_command_line
// accepts it.
std::string options_text(program p) {
  return std::string(
             "Options:\n"
             "  -h, --help          show this help and exit\n"
             "      --version       show the version and exit\n"
             "  -q, --quiet         leave out the framed trace blocks (a dashed line stays\n"
             "                      where an address block was)\n"
             "      --loss PERCENT  drop PERCENT % (0 to 100) of the datagrams this process\n"
             "                      sends, to watch the repetitions\n"
             "      --seed N        seed the loss simulation and --net (default: the same\n"
             "                      sequence in every run)\n"
             "      --net RULES     a network below the loss simulation, in netem's words:\n"
             "                      delay TIME [JITTER [distribution uniform|normal]],\n"
             "                      loss PERCENT, loss gemodel P [R [1-H [1-K]]],\n"
             "                      duplicate PERCENT, reorder PERCENT [gap N] (with a\n"
             "                      delay), corrupt PERCENT; as in \"delay 8ms duplicate 20%\"\n"
             "      --rules EDITION\n"
             "                      the rules to play: velto (the default), VELTO's own;\n"
             "                      classic, the rules as first written, wherever VELTO's\n"
             "                      depart from them (the guide rules.md lists each place)\n"
             "      --events FILE   write an event log of the run to FILE, for\n"
             "                      ") +
         tool("ladder") +
         ": each PDU, state, timer and message\n"
         "      --events-bytes N\n"
         "                      keep only the first N bytes of each datagram in the\n"
         "                      event log (default: all)\n" +
         (p == program::server
              ? "      --queue-bytes BYTES\n"
                "                      take no new message while the messages waiting for\n"
                "                      this program to print them take BYTES (default\n"
                "                      1048576; each counts 64 more for its keeping): the\n"
                "                      client sends it again until there is room (VELTO's\n"
                "                      rules only: as first written the queue has no bound)\n"
              : "");
}

// These statuses are promises to scripts: 2 comes from answer_command_line, 0 and 1 from there or
// from the client's main. A new way to fail in main needs its words here.
const char* const kClientEnd =
    "It ends at the end of its input (CTRL+D on a terminal). CTRL+C (SIGINT) or\n"
    "SIGTERM stops it, and it writes out its buffered output first, giving up\n"
    "within a second what a reader that takes nothing leaves.\n"
    "\n"
    "Exit status:\n"
    "  0  the end of input was reached, or the help or version was shown\n"
    "  1  the socket could not be created or connected, a line could not be\n"
    "     sent, standard input could not be read (VELTO's rules only: as first\n"
    "     written, that ends it with 0), or standard output or the event log\n"
    "     could not be written\n"
    "  2  the command line is wrong\n";

const char* const kServerEnd =
    "It runs until CTRL+C (SIGINT) or SIGTERM stops it, and writes out its\n"
    "buffered output first, giving up within a second what a reader that takes\n"
    "nothing leaves. It stops at once when standard output cannot be written.\n"
    "\n"
    "Exit status:\n"
    "  0  the help or version was shown\n"
    "  1  the socket could not be created, bound or accepted on, or standard\n"
    "     output or the event log could not be written\n"
    "  2  the command line is wrong\n";

// Long forms have values of their own, past every character, so that an
// error's optopt tells a short option from a long one.
enum long_form {
  // kHelp has to stay the smallest of these values: refused_word and the default case of
  // read_command_line both take anything below it for a character.
  kHelp = 256,
  kQuiet,
  kLoss,
  kSeed,
  kEvents,
  kVersion,
  kNet,
  kEventsBytes,
  kQueueBytes,
  kRules
};

// With a null flag pointer, getopt_long returns the entry's last value, which the switch in
// read_command_line handles. The closing entry of zeros is how getopt_long finds the end of the
// table. Unambiguous abbreviations work as well: --ver is --version, while --ev could be two
// options and is refused.
const option kLongOptions[] = {{"help", no_argument, nullptr, kHelp},
                               {"quiet", no_argument, nullptr, kQuiet},
                               {"loss", required_argument, nullptr, kLoss},
                               {"seed", required_argument, nullptr, kSeed},
                               {"events", required_argument, nullptr, kEvents},
                               {"version", no_argument, nullptr, kVersion},
                               {"net", required_argument, nullptr, kNet},
                               {"events-bytes", required_argument, nullptr, kEventsBytes},
                               {"queue-bytes", required_argument, nullptr, kQueueBytes},
                               {"rules", required_argument, nullptr, kRules},
                               {nullptr, 0, nullptr, 0}};

// 1 TiB, far past any memory (where an unsigned long holds it).
constexpr unsigned long kMostQueueBytes =
    static_cast<unsigned long>(std::min<unsigned long long>(1ull << 40, ULONG_MAX));

// A whole number written in decimal digits only, at most max.
std::optional<unsigned long> whole_number(const char* text, unsigned long max) {
  // The digits are checked before strtoul sees them, because strtoul alone would skip leading
  // blanks, accept a sign (turning -1 into a huge value) and stop quietly at trailing letters. An
  // empty text would come out as 0.
  if (text == nullptr || *text == '\0') return std::nullopt;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
  }
  // strtoul reports overflow only through errno and leaves it untouched on success, so an old
  // error must be cleared first. With max 100, "100" passes, "101" is refused, and "007" is 7.
  errno = 0;
  const unsigned long value = std::strtoul(text, nullptr, 10);
  if (errno != 0 || value > max) return std::nullopt;
  return value;
}

// The option that getopt_long just refused, as the user wrote it: "-x" for
// a short one, else the word it has just passed, without any "=value".
std::string refused_word(char* argv[]) {
  // A short option may sit inside a group such as -qx, where getopt_long has not yet moved past
  // the word, so its character is taken from optopt. For a long option optopt is 0 (unknown) or at
  // least 256, and the word just passed is used: --quiet=1 is cut to --quiet.
  if (optopt > 0 && optopt < kHelp) return std::string("-") + static_cast<char>(optopt);
  const std::string word = argv[optind - 1];
  return word.substr(0, word.find('='));
}

// Starts from a fresh command_line, so options read before the bad one are dropped. Nothing is
// printed here; answer_command_line prints the complaint and adds the pointer to --help.
command_line refuse(program p, const std::string& why) {
  command_line line;
  line.what = command_line::verdict::refused;
  line.complaint = name_of(p) + ": " + why;
  return line;
}

// An error of 0 means no cause was recorded; strerror would call that a success, which would read
// oddly inside a failure message.
std::string system_reason(int error) {
  return error != 0 ? std::strerror(error) : "no reason given";
}

}  // namespace

// Words are taken from left to right and the first verdict ends the reading: "--help --loss 101"
// shows the help, "--loss 101 --help" is refused. An option given twice keeps its last value. When
// nothing is refused, the verdict stays the one command_line starts with.
command_line read_command_line(program p, int argc, char* argv[]) {
  command_line line;
  if (argc > 0 && argv[0] != nullptr) {
    const std::string path = argv[0];
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
    // /usr/bin/velto-server becomes velto-server.
    invoked_name = path.substr(path.rfind('/') + 1);
  }
  // Silences getopt_long's own messages, since refuse words each error itself.
  opterr = 0;
  optind = 0;  // glibc: start afresh, whatever an earlier call left
  for (;;) {
    // The leading colon in ":hq" makes a missing value come back as ':' instead of '?', so the two
    // errors can be worded apart. glibc also moves plain arguments behind the options, so they are
    // met only after the loop.
    const int c = getopt_long(argc, argv, ":hq", kLongOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'h':
      case kHelp:
        line.what = command_line::verdict::help;
        return line;
      case kVersion:
        line.what = command_line::verdict::version;
        return line;
      case 'q':
      case kQuiet:
        line.opts.quiet = true;
        break;
      case kLoss: {
        // The bound of 100 also makes the narrowing to uint16_t lossless.
        const auto rate = whole_number(optarg, 100);
        if (!rate)
          return refuse(p, std::string("bad value '") + optarg +
                               "' for --loss: give a whole number from 0 to 100");
        line.opts.loss = static_cast<uint16_t>(*rate);
        break;
      }
      case kSeed: {
        // The bound is the largest 32-bit unsigned value, so the cast to unsigned keeps the seed
        // whole.
        const auto seed = whole_number(optarg, 4294967295ul);
        if (!seed)
          return refuse(p, std::string("bad value '") + optarg +
                               "' for --seed: give a whole number from 0 to 4294967295");
        line.opts.seed = static_cast<unsigned>(*seed);
        break;
      }
      case kEvents:
        // "--events=" arrives as an empty value. open_event_log reads an empty name as no log
        // wanted, so letting it through would drop the log without a word.
        if (*optarg == '\0') return refuse(p, "option '--events' needs a file name");
        line.opts.events = optarg;
        break;
      case kNet: {
        // The parsed record and the user's own words are both kept, because apply_options hands
        // both to velto_net_set.
        const net_rules_reading net = read_net_rules(optarg);
        if (!net.rules) return refuse(p, net.complaint);
        line.opts.net = *net.rules;
        line.opts.net_text = optarg;
        break;
      }
      case kEventsBytes: {
        // 0 is accepted here, unlike for --queue-bytes. The value has an effect only together with
        // --events, since open_event_log returns before using it when no file is named.
        const auto n = whole_number(optarg, 65535);
        if (!n)
          return refuse(p, std::string("bad value '") + optarg +
                               "' for --events-bytes: give a whole number from 0 to 65535");
        line.opts.events_bytes = static_cast<size_t>(*n);
        break;
      }
      case kQueueBytes: {
        // Tested before the value, so a client user learns that the option is not the client's
        // even when the number is wrong too.
        if (p != program::server)
          return refuse(p, "option '--queue-bytes' is the server's: the client queues nothing");
        const auto n = whole_number(optarg, kMostQueueBytes);
        if (!n || *n == 0)
          return refuse(p, std::string("bad value '") + optarg +
                               "' for --queue-bytes: give a whole number of bytes from 1 to " +
                               std::to_string(kMostQueueBytes));
        line.opts.queue_bytes = static_cast<uint64_t>(*n);
        break;
      }
      case kRules: {
        const std::string edition = optarg;
        // The match is exact, with no abbreviation or other letter case.
        if (edition == velto_rules_name(VELTO_RULES_VELTO)) {
          line.opts.rules = VELTO_RULES_VELTO;
        } else if (edition == velto_rules_name(VELTO_RULES_CLASSIC)) {
          line.opts.rules = VELTO_RULES_CLASSIC;
        } else {
          return refuse(p, "bad value '" + edition + "' for --rules: give classic or velto");
        }
        break;
      }
      case ':':
        return refuse(p, "option '" + refused_word(argv) + "' needs a value");
      default:
        // Three errors arrive here as '?'. A value given to an option that takes none leaves that
        // option's own number, 256 or more, in optopt; an unknown or ambiguous long option leaves
        // 0, and an unknown short one its character.
        if (optopt >= kHelp) return refuse(p, "option '" + refused_word(argv) + "' takes no value");
        return refuse(p, "unknown option '" + refused_word(argv) + "'");
    }
  }
  if (optind < argc) return refuse(p, std::string("unexpected argument '") + argv[optind] + "'");
  // Checked after the loop because the two options may come in either order. The server check
  // above has already kept the client out of this case.
  if (line.opts.queue_bytes && line.opts.rules == VELTO_RULES_CLASSIC)
    return refuse(p,
                  "option '--queue-bytes' is VELTO's rules: under the rules as first written "
                  "(--rules classic) the queue has no bound");
  return line;
}

// Expects a verdict other than run; the result is the exit status of the program. Help and version
// go to standard output, a complaint to standard error.
int answer_command_line(program p, const command_line& line) {
  if (line.what == command_line::verdict::help || line.what == command_line::verdict::version) {
    // Through the writer, which says a failed write.
    velto_print(
        "%s", (line.what == command_line::verdict::help ? usage_text(p) : version_text(p)).c_str());
    // The flush has to come before the failure is asked for: text still in a buffer has not failed
    // yet. The "%s" above matters too, as the usage text holds percent signs.
    velto_flush_all();
    return velto_output_failure() != 0 ? 1 : 0;
  }
  say(line.complaint + " (try '" + name_of(p) + " --help')");
  return 2;
}

// The tests on the optional values ask whether the option was given, not whether it is nonzero:
// --loss 0 still calls set_loss_rate(0). What was not given is left as the library has it, except
// the rules, which are set each time. The client calls this before it creates its socket.
void apply_options(const options& opts) {
  velto_set_rules(opts.rules);
  if (opts.quiet) velto_set_debug(0);
  if (opts.loss) set_loss_rate(*opts.loss);
  if (opts.seed) set_loss_seed(*opts.seed);
  if (opts.queue_bytes) velto_set_queue_bound(*opts.queue_bytes);
  // The simulated network shares --seed with the loss simulation; without the option it gets 1, so
  // its runs repeat as well.
  if (opts.net) velto_net_set(&*opts.net, opts.net_text.c_str(), opts.seed.value_or(1));
}

bool open_event_log(program p, const options& opts) {
  if (opts.events.empty()) return true;
  // A file grown past its size limit is a failed write, said in words, not
  // a signal that ends the process unexplained.
  std::signal(SIGXFSZ, SIG_IGN);
  // Set before the log is opened, so that the limit already holds for the first record.
  if (opts.events_bytes) velto_events_keep_bytes(static_cast<unsigned>(*opts.events_bytes));
  if (velto_events_open(opts.events.c_str(), p == program::client ? CLIENT : SERVER) == 0)
    return true;
  say(name_of(p) + ": cannot write the event log '" + opts.events + "': " + system_reason(errno));
  return false;
}

// The about and end texts close with a newline of their own, so each "\n" added between the parts
// leaves one blank line.
std::string usage_text(program p) {
  const bool client = p == program::client;
  return "Usage: " + name_of(p) + " [OPTION]...\n" + (client ? kClientAbout : kServerAbout) + "\n" +
         options_text(p) + "\n" + (client ? kClientEnd : kServerEnd);
}

std::string version_text(program p) {
  return name_of(p) + " (VELTO) " + VELTO_VERSION +
         "\nCopyright (C) 2026 the VELTO developers.\n"
         "MIT licence: free to use, change and pass on, with no warranty.\n";
}

std::string start_failure_line(program p, velto_start_failure why) {
  const std::string who = name_of(p) + ": ";
  const std::string port = std::to_string(why.udp_port);
  // Each step has its case and there is no default, which lets a compiler warn when a new step is
  // added. VELTO_START_OK leaves the switch: no start step failed, yet no socket was given, which
  // the last line explains as a full table.
  switch (why.step) {
    case VELTO_START_SOCKET:
      return who + "cannot create a UDP socket: " + system_reason(why.error);
    case VELTO_START_BIND: {
      std::string line =
          who + "cannot bind UDP 127.0.0.1:" + port + ": " + system_reason(why.error);
      // The UDP ports are fixed, so a second copy of the same program is the likely holder of the
      // port.
      if (why.error == EADDRINUSE) line += " (is another " + name_of(p) + " running?)";
      return line;
    }
    case VELTO_START_RESOLVE:
      // A failed lookup may leave no error number; the reason is then left out altogether, not
      // replaced by the words of system_reason.
      return who + "cannot find an IPv4 address for localhost, to send to UDP port " + port +
             (why.error != 0 ? std::string(": ") + std::strerror(why.error) : std::string()) +
             " (does /etc/hosts name localhost 127.0.0.1?)";
    case VELTO_START_THREAD:
      return who + "cannot start the reception thread: " + system_reason(why.error);
    case VELTO_START_MODE:
      return who + "cannot start VELTO in this mode: the process already runs it in the other";
    case VELTO_START_OK:
      break;
  }
  return who + "cannot create the VELTO socket: the socket table is full";
}

std::string bind_failure_line() {
  return name_of(program::server) +
         ": cannot bind the VELTO socket to protocol port 1234: it is not a new socket";
}

std::string accept_failure_line() {
  return name_of(program::server) + ": cannot accept on the VELTO socket: not a valid socket";
}

// EBADF is worded by hand because the system's text speaks of a file descriptor, while the value
// at fault is a VELTO socket.
std::string connect_failure_line(int error) {
  return name_of(program::client) + ": cannot connect to 127.0.0.1:13487 (protocol port 1234): " +
         (error == EBADF ? std::string("not a valid socket") : system_reason(error));
}

std::string input_failure_line(int error) {
  return name_of(program::client) + ": cannot read standard input: " + system_reason(error) +
         " (stopped there; the connection is closed)";
}

std::string send_failure_line(long line, int error) {
  return name_of(program::client) + ": cannot send line " + std::to_string(line) + ": " +
         system_reason(error) +
         " (the server may or may not have it; stopped there, the connection is closed)";
}

// Expects what unreadable_input returns, EBADF or EISDIR; anything but EISDIR reads as closed. The
// closing words hold because the client asks before it opens the event log or the socket.
std::string input_refusal_line(int error) {
  return name_of(program::client) + ": standard input " +
         (error == EISDIR ? "is a directory" : "is closed") +
         ": give it lines from a terminal, a file or a pipe (nothing was opened)";
}

// Holds no newline or carriage return: the status thread adds the return and the padding, and uses
// this text's length to know how much to erase.
std::string connect_status_line(long seconds, bool answered) {
  return "connecting to 127.0.0.1:13487 ... " + std::to_string(seconds) + " s" +
         (answered ? " (the server answered; finishing the handshake)" : "");
}

// At 100 % loss the question whether a server runs would mislead, so that case returns early. At
// 30 the usual text gains a note that 30 % of the SYNs are dropped too; at 0 loss is not
// mentioned.
std::string no_answer_line(long seconds, unsigned loss) {
  const std::string after = name_of(program::client) +
                            ": no server answers on 127.0.0.1:13487 after " +
                            std::to_string(seconds) + " s: ";
  // A server may well be running: this client's own loss is the first suspect.
  if (loss >= 100)
    return after +
           "this client's own --loss 100 drops every datagram it sends, so no SYN "
           "reaches a server. Still trying.";
  std::string line = after +
                     "is one running? A server serves one connection per run: restart "
                     "it for a new client.";
  if (loss > 0)
    line += " (This client's own --loss " + std::to_string(loss) + " drops " +
            std::to_string(loss) + " % of its SYNs too.)";
  return line + " Still trying.";
}

std::string unwritten_output_line(unsigned long long bytes, bool stalled) {
  // Groups of three digits, a comma between them.
  const std::string digits = std::to_string(bytes);
  std::string count;
  // A comma goes in wherever the digits still to come are a multiple of three. For 1234567 that is
  // at i = 1 (six left) and i = 4 (three left), giving 1,234,567. The test i > 0 keeps 123456 from
  // starting with a comma.
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) count += ',';
    count += digits[i];
  }
  // Tenths of a second, as people read them: "0.3 s".
  const auto seconds = [](int ms) {
    // Cut down to the tenth, not rounded: 300 ms gives 0.3 s and 1250 ms gives 1.2 s.
    return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
  };
  // No program is passed in, so name_of cannot serve; glibc's own short name of the process stands
  // in until the command line has been read.
  const std::string who = invoked_name.empty() ? program_invocation_short_name : invoked_name;
  return who + ": stopped with " + count + " bytes of output unwritten: its reader " +
         (stalled ? "took none for " + seconds(VELTO_STOP_STALL_MS)
                  : "took too little of it within " + seconds(VELTO_STOP_LIMIT_MS));
}

// Text and newline go out in one fputs, which holds the stream's lock, so a line from the status
// thread and one from the main thread cannot mix.
void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
}
