// End-to-end runs of the real server and client programs.
#ifndef VELTO_TEST_EXCHANGE_H
#define VELTO_TEST_EXCHANGE_H

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Their allocators keep freed memory a while, and their shadow memory is not
// the program's: a peak's figure says nothing there.
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif

// count lines "message numéro N\n", N from 0.
std::string numbered_lines(int count);

// The process's peak resident memory (VmHWM) in KiB, or -1.
long peak_kib(pid_t pid);

struct Received {
  int size;
  std::string text;
};

// The messages the server printed, in order. The server prints each one's size,
// then its text; every message of the client ends in its only zero byte.
std::vector<Received> received_messages(const std::string& server_output);

// The messages the client sends for input: each line, cut in pieces of 999
// characters where it is longer.
std::vector<std::string> messages_for(const std::string& input);

struct Exchange {
  int client_status = -1;
  int server_status = -1;
  std::string client_out;
  std::string server_out;
  long server_peak_kib = -1;  // VmHWM just before the server was stopped
};

struct ExchangeSetup {
  std::string input;
  std::chrono::seconds limit{120};
  int stop_signal = SIGTERM;
  std::vector<std::string> server_args;
  std::vector<std::string> client_args;
};

// Starts the server, feeds input to the client, waits for the client's end
// (at most limit), then stops the server with stop_signal.
Exchange run_exchange(const ExchangeSetup& setup);
Exchange run_exchange(const std::string& input, std::chrono::seconds limit, int stop_signal);

// Runs every setup at the same time, each in a child process with a network
// namespace of its own. An empty client_out and status -1 where one could
// not be made.
std::vector<Exchange> run_exchanges_apart(const std::vector<ExchangeSetup>& setups);

// Fails the test unless the client ended with status 0 and the server printed
// the messages of input, each once and in order.
void expect_delivered_once_in_order(const Exchange& run, const std::string& input);

#endif
