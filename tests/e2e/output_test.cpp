// The programs' standard output off the terminal: live when a launcher asks
// for it, kept whole when a signal stops a program, never mixed inside a
// line or a framed block when the server's threads print at once, said in
// words when it cannot be written, and given up promptly at a stop when its
// reader takes nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/exchange.h"
#include "support/net_test.h"
#include "support/peer.h"
#include "support/piped.h"

using namespace std::chrono_literals;

namespace {

// The closing newline is part of both rules, so a match at one offset tells them apart: the short
// rule does not match the start of a long one, where another dash stands in place of the newline.
const std::string kLong = "------------------------------------------\n";
const std::string kShort = "----------------------------------\n";

class LiveTrace : public NetTest, public ::testing::WithParamInterface<const char*> {};

// Runs the server under stdbuf with one buffering option and waits for two lines in turn, each
// with its own second. The lines come from different threads, so the test does not fix which is
// printed first.
TEST_P(LiveTrace, ServerShowsItsFirstLinesInAPipeWithinASecond) {
  PipedProgram server({"stdbuf", GetParam(), VELTO_SERVER});
  const std::string start = "[VELTO-CORE] Demarrage du thread de reception reseau...\n";
  EXPECT_TRUE(
      server.read_until("état du socket en attendant l'établissement de connection\n", 1000ms))
      << server.text;
  EXPECT_TRUE(server.read_until(start, 1000ms)) << server.text;
  // The reception thread's first lines may come anywhere between the main
  // thread's blocks; without them, the main thread's lines are whole and in order.
  std::string main_thread = server.text;
  for (const std::string& line : {start, std::string("je vais recv\n")}) {
    // Removes one copy of each line, newline included, so the main thread's neighbouring lines
    // join up again. A line that has not come yet is simply skipped.
    if (const size_t at = main_thread.find(line); at != std::string::npos)
      main_thread.erase(at, line.size());
  }
  EXPECT_NE(
      main_thread.find("[KESTO] Bind du socket VELTO: OK\n[VELTO] Appel de la fonction: "
                       "velto_accept\n" +
                       kShort + "état du socket en attendant l'établissement de connection\n"),
      std::string::npos)
      << server.text;
}

// Test names may hold only letters, digits and underscores, so the options cannot serve as names
// themselves.
INSTANTIATE_TEST_SUITE_P(Stdbuf, LiveTrace, ::testing::Values("-oL", "-o0"),
                         [](const auto& param_info) {
                           return std::string(param_info.param) == "-oL" ? "LineBuffered"
                                                                         : "Unbuffered";
                         });

// ---- A client stopped by a signal ----------------------------------------

enum class Moment { Connecting, WaitingForDataAck };

// One combination of signal and moment; name becomes the suffix of the test's name.
struct StopCase {
  const char* name;
  int sig;
  Moment moment;
};

class StoppedClient : public NetTest, public ::testing::WithParamInterface<StopCase> {
 protected:
  // Plays a server that completes the handshake and never acknowledges data.
  void reach_data_wait() {
    // Each step waits for the client's next datagram before answering, so when the data PDU is
    // taken at the end, the client is inside its wait for the acknowledgement.
    auto syn = peer.recv(3000ms);
    ASSERT_TRUE(syn && syn->h.syn == 1) << peer.history();
    peer.send(make_pdu(1234, 0, 0, 0, 1, 1));
    auto ack = peer.recv(8000ms);
    ASSERT_TRUE(ack && ack->h.ack == 1) << peer.history();
    // The client sleeps twice after its ACK before it sends.
    auto data = peer.recv(13000ms);
    // The explicit length keeps the closing zero byte that the client sends as part of the
    // message: eight characters and the zero make 9.
    ASSERT_TRUE(data && data->payload == std::string("bonjour\n\0", 9)) << peer.history();
  }

  // Holds the server's port for the whole test, so the client's datagrams arrive here and no real
  // server is needed.
  ScriptedPeer peer{kServerPort, kClientPort};
};

// Brings the client to a known point, sends the signal, then checks that it died of that very
// signal and that its output still holds the first lines and the last one expected at that point.
TEST_P(StoppedClient, KeepsEveryLineAndDiesOfTheSignal) {
  const StopCase c = GetParam();
  ChildProcess client = ChildProcess::program(VELTO_CLIENT, "bonjour\nsalut\n");
  std::string last_line;
  if (c.moment == Moment::Connecting) {
    // Only the SYN is taken: nothing answers.
    ASSERT_TRUE(peer.recv(3000ms)) << peer.history();
    last_line = "envoi du pdu SYN vers l'adresse :\nIP Address: 127.0.0.1\nPort: 1234\n" + kShort;
  } else {
    reach_data_wait();
    ASSERT_TRUE(peer.recv(1000ms)) << "the data goes out again";
    // The client says so just after it sends; the signal comes in the middle of
    // its next 5 ms wait, well clear of that moment.
    std::this_thread::sleep_for(2ms);
    last_line = "[KESTO] Entrez vos message a envoyer, CTRL+D pour quitter\n";
  }
  // Sent only once the datagram that marks the chosen moment has been taken, which ties the stop
  // to the client's progress and not to a guessed delay after its start.
  client.signal(c.sig);
  const int status = client.wait_exit(5s);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << status;
  const std::string out = client.output();
  EXPECT_TRUE(out.starts_with("[VELTO] Appel de la fonction: velto_socket\n")) << out;
  EXPECT_NE(out.find("[KESTO] Creation du socket VELTO: OK\n"), std::string::npos) << out;
  EXPECT_NE(out.find(last_line), std::string::npos) << out;
  // The first message is still unacknowledged here, so the repeat notice must be the very last
  // output and no line about a velto_send call may have appeared yet, although the data went out
  // at least twice.
  if (c.moment == Moment::WaitingForDataAck) {
    EXPECT_TRUE(out.ends_with("j'envoie un doublon\n")) << out;
    EXPECT_EQ(count_of(out, "[KESTO] Appel de velto_send"), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, StoppedClient,
    ::testing::Values(StopCase{"SigintWhileConnecting", SIGINT, Moment::Connecting},
                      StopCase{"SigtermWhileConnecting", SIGTERM, Moment::Connecting},
                      StopCase{"SigintWhileWaitingForTheAck", SIGINT, Moment::WaitingForDataAck},
                      StopCase{"SigtermWhileWaitingForTheAck", SIGTERM, Moment::WaitingForDataAck}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- The server's output, unit by unit ----------------------------------

// A whole framed block or a single line, with the thread that prints it.
enum class Thread { Main, Reception, Resend };
// The smallest piece of output that must not be split. The tests compare keys, so field values
// inside a block are left out; only a PDU block fills payload.
struct Unit {
  Thread thread;
  std::string key;      // the line, or the block's kind and title
  std::string payload;  // a PDU block's payload text
};

// The SYN ACK title ends with a newline of its own and title() adds another, so that block matches
// only with a blank line under its title.
const std::vector<std::string> kPduTitles = {"pdu reçu",
                                             "pdu ack créé :", "Construction du Pdu SYN ACK : \n"};
// The empty entry matches a block whose title line is blank. The order is free although one title
// begins another: title() adds the newline, so only a whole line matches.
const std::vector<std::string> kShortTitles = {
    "état du socket",
    "",
    "état du socket en attendant l'établissement de connection",
    "État du socket aprés la connection :",
    "l'état du socket",
    "adresse de destination :",
    "Envoi du PDU SYN ACK à l'adresse:"};
// Listed in printed order; fields() takes the labels one after the other, so a missing or swapped
// line fails.
const std::vector<std::string> kPduFields = {"ACK Flag: ",
                                             "FIN Flag: ",
                                             "SYN Flag: ",
                                             "Source Port: ",
                                             "Destination Port: ",
                                             "Sequence Number: ",
                                             "Acknowledgment Number: ",
                                             "Payload Size: "};
const std::vector<std::string> kSocketFields = {
    "Socket File Descriptor: ", "Socket Protocol State: ", "Socket Address IP: ",
    "Socket Address Port: ",    "Remote Address IP: ",     "Remote Address Port: ",
    "Local Sequence Number: ",  "Remote Sequence Number: "};
// The first label here differs from the first of kSocketFields, and short_block() uses that to
// choose between the two lists.
const std::vector<std::string> kAddressFields = {"IP Address: ", "Port: "};

// Reads the server's output from the front; every failure names the offset.
class UnitReader {
 public:
  // Keeps a reference, so the string must outlive the reader.
  explicit UnitReader(const std::string& out) : out_(out) {}

  // Cuts the whole output into units. next() either moves at_ forward or throws, so the loop ends,
  // and no byte is skipped silently.
  std::vector<Unit> all() {
    std::vector<Unit> units;
    while (at_ < out_.size()) units.push_back(next());
    return units;
  }

 private:
  [[noreturn]] void fail(const std::string& why) const {
    throw std::runtime_error(why + " at offset " + std::to_string(at_) + ": " +
                             out_.substr(at_, 200));
  }
  // Moves at_ only on a match, so callers can try several alternatives at the same offset.
  bool take(const std::string& text) {
    if (out_.compare(at_, text.size(), text) != 0) return false;
    at_ += text.size();
    return true;
  }
  // Returns the text up to the newline and steps over it. A last line without a newline is
  // reported as cut short.
  std::string line() {
    const size_t end = out_.find('\n', at_);
    if (end == std::string::npos) fail("an unfinished line");
    std::string l = out_.substr(at_, end - at_);
    at_ = end + 1;
    return l;
  }
  // Checks each label and drops the rest of its line. If another thread's line lands inside the
  // block, the next label does not match and the failure names it.
  void fields(const std::vector<std::string>& labels) {
    for (const std::string& label : labels) {
      if (!take(label)) fail("a block broken before \"" + label + "\"");
      line();
    }
  }
  std::string title(const std::vector<std::string>& titles) {
    for (const std::string& t : titles) {
      if (take(t + "\n")) return t;
    }
    fail("a block with a title of no block");
  }

  // Called just after the long rule has been taken: reads the title, the fields and the payload,
  // and then the short rule that closes the block.
  Unit pdu_block() {
    const std::string t = title(kPduTitles);
    fields(kPduFields);
    std::string payload;
    if (!take("Payload Data is NULL\n")) {
      if (!take("Payload Data: ")) fail("a PDU block without its payload line");
      // A payload may hold newlines, so its end is the newline directly before the closing rule.
      // For "message 0\n" the output has two newlines in a row; the first is followed by another
      // newline and not by the rule, so it stays in the payload.
      const size_t end = out_.find("\n" + kShort, at_);
      if (end == std::string::npos) fail("a PDU block without its end");
      payload = out_.substr(at_, end - at_);
      // Steps over the newline only, leaving the short rule for the check shared with the NULL
      // case.
      at_ = end + 1;
    }
    if (!take(kShort)) fail("a PDU block broken at its end");
    return {Thread::Reception, "PDU block " + t, payload};
  }

  // Called after the opening short rule. The first label, not the title, decides whether an
  // address or a socket is shown, and the key records which.
  Unit short_block() {
    const std::string t = title(kShortTitles);
    const bool address = out_.compare(at_, kAddressFields[0].size(), kAddressFields[0]) == 0;
    fields(address ? kAddressFields : kSocketFields);
    if (!take(kShort)) fail("a block broken at its end");
    // The dispatcher shows addresses and the state of unexpected PDUs'
    // sockets; the socket calls show the rest.
    const bool reception = address || t == "l'état du socket";
    return {reception ? Thread::Reception : Thread::Main,
            (address ? "address block " : "socket block ") + t, ""};
  }

  // Frames are tried before plain lines, since line() would accept a rule as an ordinary line and
  // the block's contents would then be taken for separate lines.
  Unit next() {
    if (take(kLong)) return pdu_block();
    if (take(kShort)) return short_block();
    // The resend thread's last words carry no newline.
    if (take("!Destruction du TESA!")) return {Thread::Resend, "!Destruction du TESA!", ""};
    const std::string l = line();
    return {thread_of_line(l), l, ""};
  }

  // Sorts a plain line by its text. Function-call lines belong to the main thread except
  // process_syn_pdu, which the dispatcher prints. Unknown lines fall to the reception thread,
  // where delivered_by_reception() rejects them as unexpected.
  static Thread thread_of_line(const std::string& l) {
    if (l.starts_with("[KESTO] ") || l == "procède au app_buffer_get" || l == "payload récupéré" ||
        (l.starts_with("[VELTO] Appel de la fonction: ") && !l.ends_with("process_syn_pdu")))
      return Thread::Main;
    if (l.starts_with("début du TESA") || l.starts_with("TESA: ")) return Thread::Resend;
    return Thread::Reception;
  }

  const std::string& out_;
  size_t at_ = 0;
};

// Keeps the units of one thread in output order, so the interleaving with the other threads drops
// out of the comparison.
std::vector<Unit> of_thread(const std::vector<Unit>& units, Thread t) {
  std::vector<Unit> mine;
  for (const Unit& u : units) {
    if (u.thread == t) mine.push_back(u);
  }
  return mine;
}

std::vector<std::string> keys(const std::vector<Unit>& units) {
  std::vector<std::string> k;
  for (const Unit& u : units) k.push_back(u.key);
  return k;
}

// The main thread's units, given the messages it received.
std::vector<std::string> expected_main(const std::vector<std::string>& messages) {
  std::vector<std::string> k = {"[VELTO] Appel de la fonction: velto_socket",
                                "socket block état du socket",
                                "[KESTO] Creation du socket VELTO: OK",
                                "[VELTO] Appel de la fonction: velto_bind",
                                "socket block ",
                                "[KESTO] Bind du socket VELTO: OK",
                                "[VELTO] Appel de la fonction: velto_accept",
                                "socket block état du socket en attendant l'établissement de "
                                "connection",
                                "socket block État du socket aprés la connection :",
                                "[KESTO] Accept sur le socket VELTO: OK",
                                "[KESTO] Appuyez sur CTRL+C pour quitter ..."};
  const std::vector<std::string> wait = {"[KESTO] Attente d'une donnee, appel de velto_recv ...",
                                         "[VELTO] Appel de la fonction: velto_recv",
                                         "procède au app_buffer_get"};
  // A message must end with its only newline: the last character is cut because the unit's key has
  // none. The size counts the closing zero, so "message 0\n", 10 characters, is announced as 11.
  for (const std::string& m : messages) {
    k.insert(k.end(), wait.begin(), wait.end());
    k.push_back("payload récupéré");
    k.push_back("[KESTO] Reception d'un message de taille : " + std::to_string(m.size() + 1));
    k.push_back("[KESTO] Message Recu : " + m.substr(0, m.size() - 1));
  }
  // After the last message the main thread asks for another and stays blocked until the signal, so
  // its output ends with one more wait.
  k.insert(k.end(), wait.begin(), wait.end());
  return k;
}

// Checks the reception thread's units datagram by datagram, each one a row
// of the dispatcher; returns the payloads delivered, in order.
std::vector<std::string> delivered_by_reception(const std::vector<Unit>& units) {
  // The first key of a row selects it, so first keys must differ. "PDU data recu " with its
  // trailing space is new data; the one with "(Doublon)" is a repeat, which is acknowledged but
  // not put in the buffer.
  const std::vector<std::vector<std::string>> rows = {
      {"[VELTO] Appel de la fonction: process_syn_pdu",
       "PDU block Construction du Pdu SYN ACK : \n",
       "address block Envoi du PDU SYN ACK à l'adresse:", "avant creation thread",
       "aprés creation thread"},
      {"Doublon PDU SYN recu"},
      {"PDU ACK recu ", "Connexion établie"},
      {"PDU data recu ", "PDU block pdu ack créé :", "address block adresse de destination :",
       "pdu ack envoyé", "data in the buffer"},
      {"PDU data recu (Doublon)",
       "PDU block pdu ack créé :", "address block adresse de destination :", "pdu ack envoyé"},
      {"PDU inattendu recu :", "socket block l'état du socket"},
      {"socket non trouvé", "PDU inattendu recu :", "socket block l'état du socket"}};
  std::vector<std::string> delivered;
  size_t i = 0;
  // Demands the next unit and moves past it, or throws with its index and both texts. Running out
  // of units is reported as "end".
  auto expect = [&](const std::string& key) {
    if (i >= units.size() || units[i].key != key)
      throw std::runtime_error("reception thread, unit " + std::to_string(i) + ": expected \"" +
                               key + "\", got \"" + (i < units.size() ? units[i].key : "end") +
                               "\"");
    return units[i++];
  };
  expect("[VELTO-CORE] Demarrage du thread de reception reseau...");
  for (;;) {
    expect("je vais recv");
    // The only accepted end: the thread was waiting for a datagram when the program stopped.
    if (i == units.size()) return delivered;
    expect("j'ai recv");
    const Unit received = expect("PDU block pdu reçu");
    bool matched = false;
    for (const auto& row : rows) {
      if (i >= units.size() || units[i].key != row.front()) continue;
      for (const std::string& key : row) expect(key);
      // Only new data adds its payload, so a message delivered twice, lost or out of order shows
      // up when the caller compares this list with the messages sent.
      if (row.front() == "PDU data recu ") delivered.push_back(received.payload);
      matched = true;
      break;
    }
    // No unit has this key, so the call throws and names the unit that fits no row.
    if (!matched) expect("a row of the dispatcher");
  }
}

// Every unit is whole, and each thread's units are in their order.
void expect_whole_units_in_thread_order(const std::string& out,
                                        const std::vector<std::string>& messages) {
  // Splits the output, then checks each thread alone. If the split fails there is nothing to
  // compare and the function returns; a failure in the reception thread's units still lets the
  // resend thread be checked.
  std::vector<Unit> units;
  try {
    units = UnitReader(out).all();
  } catch (const std::runtime_error& e) {
    FAIL() << e.what();
  }
  EXPECT_EQ(keys(of_thread(units, Thread::Main)), expected_main(messages));
  try {
    EXPECT_EQ(delivered_by_reception(of_thread(units, Thread::Reception)), messages);
  } catch (const std::runtime_error& e) {
    ADD_FAILURE() << e.what();
  }
  const std::vector<std::string> resend = keys(of_thread(units, Thread::Resend));
  // The first and last lines must be separate units. The repeats between them depend on timing, so
  // there may be none.
  ASSERT_GE(resend.size(), 2u);
  EXPECT_EQ(resend.front(), "début du TESA : thread d'envoi de SYN ACK'");
  EXPECT_EQ(resend.back(), "!Destruction du TESA!");
  for (size_t r = 1; r + 1 < resend.size(); ++r)
    EXPECT_EQ(resend[r], "TESA: je renvoie le Syn ack");
}

class ServerOutput : public NetTest {
 protected:
  // Prints the start of the output only after a failure, so each test must store server_out before
  // it checks the units.
  void TearDown() override {
    if (HasFailure())
      std::printf("server output (head):\n%s\n", server_out.substr(0, 6000).c_str());
  }
  std::string server_out;
};

TEST_F(ServerOutput, HundredsOfLinesFromTheClientKeepEveryBlockWholeAndEachThreadInOrder) {
  std::string input;
  std::vector<std::string> messages;
  for (int i = 0; i < 300; ++i) {
    // 7 and 300 share no factor, so the 300 fillers take each length from 0 to 299 once: i = 42
    // gives 294 and i = 43 gives 1. The longest line is 310 characters, short enough to travel as
    // one message.
    messages.push_back(
        "ligne " + std::to_string(i) + " " +
        std::string(static_cast<size_t>(i * 7 % 300), static_cast<char>('a' + i % 26)) + "\n");
    input += messages.back();
  }
  const Exchange run = run_exchange(input, 120s, SIGTERM);
  server_out = run.server_out;
  ASSERT_TRUE(WIFEXITED(run.client_status) && WEXITSTATUS(run.client_status) == 0);
  expect_whole_units_in_thread_order(server_out, messages);
}

TEST_F(ServerOutput, HandshakeRacingTheResendThreadKeepsEveryBlockWhole) {
  ChildProcess server = ChildProcess::program(VELTO_SERVER);
  ScriptedPeer client(kClientPort, kServerPort);
  // The SYN again until the server, starting, answers; the ACK at once, while
  // the resend thread starts and sends its own SYN-ACK.
  std::optional<Pdu> synack;
  // Up to 50 tries of 200 ms, about 10 s, for the server to bind and answer.
  for (int tries = 0; tries < 50 && !(synack && synack->h.syn == 1); ++tries) {
    client.send(make_pdu(0, 1234, 0, kAllOnes, 1, 0));
    synack = client.recv(200ms);
  }
  ASSERT_TRUE(synack && synack->h.syn == 1) << client.history();
  // Taken when the handshake answer arrives, as the base for the wait that lets the resend thread
  // finish.
  const auto opened = std::chrono::steady_clock::now();
  client.send(make_pdu(0, 1234, kAllOnes, 0, 0, 1));
  std::vector<std::string> messages;
  for (uint32_t i = 0; i < 100; ++i) {
    messages.push_back("message " + std::to_string(i) + "\n");
    // The sequence number alternates between 0 and 1, and the payload carries the closing zero as
    // the client's messages do.
    const Pdu data = make_pdu(0, 1234, i % 2, kAllOnes, 0, 0, 0, messages.back() + '\0');
    std::optional<Pdu> ack;
    for (int tries = 0; tries < 50 && !ack; ++tries) {
      client.send(data);
      // Drops repeated SYN-ACKs and late acknowledgements of the other bit: with i = 3, an ack_num
      // of 0 is skipped. When recv times out, ack is empty and the outer loop sends the same PDU
      // again.
      for (ack = client.recv(100ms); ack && (ack->h.syn == 1 || ack->h.ack_num != i % 2);)
        ack = client.recv(100ms);
    }
    ASSERT_TRUE(ack) << client.history();
  }
  // The resend thread ends on its next pass, five seconds after its start.
  std::this_thread::sleep_until(opened + 5500ms);
  // Sent only after the wait, because the unit check requires the resend thread's closing words in
  // the output.
  server.signal(SIGTERM);
  const int status = server.wait_exit(10s);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  server_out = server.output();
  expect_whole_units_in_thread_order(server_out, messages);
}

// ---- Standard output that cannot be written --------------------------------

std::string full_device_line(const char* name) {
  return std::string(name) + ": cannot write standard output: No space left on device\n";
}

class FullDevice : public NetTest {};

// The client's standard output is its trace: it goes on sending every line,
// says the failure once and exits 1 at its end.
TEST_F(FullDevice, ClientSendsEveryLineSaysItOnceAndExitsOne) {
  ChildProcess server = ChildProcess::program(VELTO_SERVER);
  std::this_thread::sleep_for(300ms);
  std::string input;
  for (int i = 0; i < 100; ++i) input += "ligne " + std::to_string(i) + "\n";
  ProgramRun how;
  how.stdin_text = input;
  how.stdout_path = "/dev/full";
  how.capture_stderr = true;
  ChildProcess client = ChildProcess::program(VELTO_CLIENT, how);
  const int status = client.wait_exit(120s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(client.error_output(), full_device_line("client"));
  server.signal(SIGTERM);
  EXPECT_TRUE(WIFSIGNALED(server.wait_exit(10s)));
  EXPECT_EQ(received_messages(server.output()).size(), 100u);
}

// A message the server acknowledges but cannot print would be lost: at its
// first failed write it says so and ends, and the client's next message is
// never acknowledged.
TEST_F(FullDevice, ServerSaysItOnceAndEndsBeforeItAcknowledgesMore) {
  ProgramRun server_run;
  server_run.stdout_path = "/dev/full";
  server_run.capture_stderr = true;
  ChildProcess server = ChildProcess::program(VELTO_SERVER, server_run);
  std::this_thread::sleep_for(300ms);
  // Far more trace than the server's stream buffer holds.
  std::string input;
  for (int i = 0; i < 400; ++i)
    input += "ligne " + std::to_string(i) + std::string(300, 'x') + "\n";
  ChildProcess client = ChildProcess::program(VELTO_CLIENT, input);
  const int status = server.wait_exit(150s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(server.error_output(), full_device_line("server"));
  // Its last message unacknowledged, the client sends it again and again.
  EXPECT_EQ(client.wait_exit(3s), -1) << "the client ended";
  EXPECT_LT(count_of(client.output(), "[KESTO] Appel de velto_send valeur de retour : "), 400u);
}

// ---- A stop while the reader of standard output stalls ----------------------

class StalledReader : public NetTest, public ::testing::WithParamInterface<int> {};

// The server's output fills a pipe that nobody reads, while a client sends
// message after message: its main thread blocks in its write, and its
// reception thread hands its text over until the output's backlog (or the
// application's queue) holds new data back, then, the outbox full, waits and
// acknowledges nothing more. A signal ends it within a second
// all the same.
TEST_P(StalledReader, ServerEndsWithinASecondAndSaysHowMuchWasLeft) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  ProgramRun how;
  how.stdout_fd = fds[1];
  how.capture_stderr = true;
  ChildProcess server = ChildProcess::program(VELTO_SERVER, how);
  close(fds[1]);
  ScriptedPeer client(kClientPort, kServerPort);
  std::optional<Pdu> synack;
  for (int tries = 0; tries < 50 && !(synack && synack->h.syn == 1); ++tries) {
    client.send(make_pdu(0, 1234, 0, kAllOnes, 1, 0));
    synack = client.recv(200ms);
  }
  ASSERT_TRUE(synack && synack->h.syn == 1) << client.history();
  client.send(make_pdu(0, 1234, kAllOnes, 0, 0, 1));
  constexpr uint32_t kMessages = 5000;  // 5 MB of trace
  uint32_t acknowledged = 0;
  for (; acknowledged < kMessages; ++acknowledged) {
    const uint32_t i = acknowledged;
    const std::string text = "message " + std::to_string(i) + " " + std::string(900, 'm') + "\n";
    const Pdu data = make_pdu(0, 1234, i % 2, kAllOnes, 0, 0, 0, text + '\0');
    std::optional<Pdu> ack;
    for (int tries = 0; tries < 10 && !ack; ++tries) {
      client.send(data);
      for (ack = client.recv(100ms); ack && (ack->h.syn == 1 || ack->h.ack_num != i % 2);)
        ack = client.recv(100ms);
    }
    if (!ack) break;
  }
  EXPECT_LT(acknowledged, kMessages) << "the server's text waiting for output grew without bound";
  const auto signalled = std::chrono::steady_clock::now();
  server.signal(GetParam());
  const int status = server.wait_exit(5s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_LT(took, 1s);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam()) << status;
  std::string out;
  char chunk[4096];
  for (ssize_t n; (n = read(fds[0], chunk, sizeof(chunk))) > 0;) out.append(chunk, n);
  close(fds[0]);
  EXPECT_TRUE(out.starts_with("[VELTO] Appel de la fonction: velto_socket\n"))
      << out.substr(0, 200);
  // Before the stop's line, the one that says new data was held back.
  const std::string said = server.error_output();
  const size_t last = said.rfind('\n', said.size() >= 2 ? said.size() - 2 : 0);
  const std::string stop_line = last == std::string::npos ? said : said.substr(last + 1);
  const auto count = unwritten_bytes(stop_line, "server", "its reader took none for 0.3 s");
  ASSERT_TRUE(count) << said;
  EXPECT_TRUE(said.starts_with("server: holding back new messages: ")) << said;
  // The trace of each message acknowledged holds its 900 bytes; 4096 went to the pipe.
  EXPECT_GT(*count + 4096, acknowledged * 900u) << said;
}

INSTANTIATE_TEST_SUITE_P(Signals, StalledReader, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& param_info) {
                           return param_info.param == SIGINT ? "Sigint" : "Sigterm";
                         });

}  // namespace
