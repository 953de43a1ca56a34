/*
 * Runs the server and client programs against each other and turns what they print into data a
 * test can compare. run_exchange starts the server, feeds the client, waits for it, then signals
 * the server and gathers both statuses and outputs. run_exchanges_apart does this for several
 * setups at once, each in a forked process, and passes the results back through files in a
 * temporary directory. expect_delivered_once_in_order sets the messages found in the server's
 * output against those messages_for derives from the input.
 */
#include "support/exchange.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/child.h"
#include "support/netns.h"

namespace {

const std::string kPrefixSize = "[KESTO] Reception d'un message de taille : ";
const std::string kPrefixText = "[KESTO] Message Recu : ";

}  // namespace

long peak_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // stol skips the blanks after the colon and stops at the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::string numbered_lines(int count) {
  std::string input;
  for (int i = 0; i < count; ++i) input += "message numéro " + std::to_string(i) + "\n";
  return input;
}

std::vector<Received> received_messages(const std::string& out) {
  std::vector<Received> got;
  size_t size_at = out.find(kPrefixSize);
  size_t text_at = out.find(kPrefixText);
  // Pairs the nth size with the nth text; a size whose text was not printed is dropped.
  while (size_at != std::string::npos && text_at != std::string::npos) {
    const int size = std::stoi(out.substr(size_at + kPrefixSize.size()));
    // size counts the ending zero byte, so a size of 6 takes 5 characters. Cutting by length keeps
    // a newline that belongs to the message.
    got.push_back({size, out.substr(text_at + kPrefixText.size(),
                                    static_cast<size_t>(size > 0 ? size - 1 : 0))});
    size_at = out.find(kPrefixSize, size_at + 1);
    text_at = out.find(kPrefixText, text_at + 1);
  }
  return got;
}

std::vector<std::string> messages_for(const std::string& input) {
  std::vector<std::string> messages;
  size_t at = 0;
  while (at < input.size()) {
    const size_t newline = input.find('\n', at);
    const size_t line_end = newline == std::string::npos ? input.size() : newline + 1;
    // The newline counts towards the 999: a line of 1000 characters plus its newline gives pieces
    // of 999 and 2.
    const size_t piece = std::min<size_t>(line_end - at, 999);
    messages.push_back(input.substr(at, piece));
    at += piece;
  }
  return messages;
}

Exchange run_exchange(const ExchangeSetup& setup) {
  using namespace std::chrono_literals;
  Exchange result;
  ProgramRun server_run;
  server_run.args = setup.server_args;
  ChildProcess server = ChildProcess::program(VELTO_SERVER, server_run);
  std::this_thread::sleep_for(300ms);
  ProgramRun client_run;
  client_run.args = setup.client_args;
  client_run.stdin_text = setup.input;
  ChildProcess client = ChildProcess::program(VELTO_CLIENT, client_run);
  result.client_status = client.wait_exit(setup.limit);
  result.client_out = client.output();
  std::this_thread::sleep_for(500ms);
  // Must come before the signal: once the process has ended, its status file no longer has a VmHWM
  // line.
  result.server_peak_kib = peak_kib(server.pid());
  server.signal(setup.stop_signal);
  result.server_status = server.wait_exit(30s);
  result.server_out = server.output();
  return result;
}

Exchange run_exchange(const std::string& input, std::chrono::seconds limit, int stop_signal) {
  ExchangeSetup setup;
  setup.input = input;
  setup.limit = limit;
  setup.stop_signal = stop_signal;
  return run_exchange(setup);
}

std::vector<Exchange> run_exchanges_apart(const std::vector<ExchangeSetup>& setups) {
  std::vector<std::string> dirs;
  std::vector<pid_t> pids;
  // Each child flushes stdio again in ChildProcess::start, so text left buffered here would be
  // printed once more per setup.
  std::fflush(nullptr);
  for (const ExchangeSetup& setup : setups) {
    std::string dir = "/tmp/velto-apart-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) dir.clear();
    dirs.push_back(dir);
    const pid_t pid = dir.empty() ? -1 : fork();
    if (pid == 0) {
      // Entered before run_exchange so that the server and client inherit the namespace. On
      // refusal no file is written, and the parent's Exchange keeps its -1 statuses.
      if (!enter_private_netns().empty()) _exit(3);
      const Exchange run = run_exchange(setup);
      std::ofstream(dir + "/client.out", std::ios::binary) << run.client_out;
      std::ofstream(dir + "/server.out", std::ios::binary) << run.server_out;
      std::ofstream(dir + "/status")
          << run.client_status << ' ' << run.server_status << ' ' << run.server_peak_kib << '\n';
      _exit(0);
    }
    pids.push_back(pid);
  }
  std::vector<Exchange> runs(setups.size());
  for (size_t i = 0; i < setups.size(); ++i) {
    // The children are all running by now, so waiting in order takes about as long as the slowest
    // one.
    if (pids[i] > 0) waitpid(pids[i], nullptr, 0);
    if (dirs[i].empty()) continue;
    std::ifstream(dirs[i] + "/status") >> runs[i].client_status >> runs[i].server_status >>
        runs[i].server_peak_kib;
    runs[i].client_out = file_text(dirs[i] + "/client.out");
    runs[i].server_out = file_text(dirs[i] + "/server.out");
    for (const char* name : {"/client.out", "/server.out", "/status"})
      std::remove((dirs[i] + name).c_str());
    rmdir(dirs[i].c_str());
  }
  return runs;
}

void expect_delivered_once_in_order(const Exchange& run, const std::string& input) {
  ASSERT_TRUE(WIFEXITED(run.client_status) && WEXITSTATUS(run.client_status) == 0)
      << "client status " << run.client_status << "\n"
      << run.client_out.substr(run.client_out.size() > 3000 ? run.client_out.size() - 3000 : 0);
  const std::vector<std::string> expected = messages_for(input);
  const std::vector<Received> got = received_messages(run.server_out);
  // Also keeps got[i] in range below, since a failed ASSERT returns from this function.
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(got[i].text, expected[i]) << "message " << i;
}
