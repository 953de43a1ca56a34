#include "support/exchange.h"

#include <csignal>
#include <fstream>
#include <thread>

#include "support/child.h"

namespace {

const std::string kPrefixSize = "[KESTO] Reception d'un message de taille : ";
const std::string kPrefixText = "[KESTO] Message Recu : ";

long peak_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

std::vector<Received> received_messages(const std::string& out) {
  std::vector<Received> got;
  size_t size_at = out.find(kPrefixSize);
  size_t text_at = out.find(kPrefixText);
  while (size_at != std::string::npos && text_at != std::string::npos) {
    const int size = std::stoi(out.substr(size_at + kPrefixSize.size()));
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
    const size_t piece = std::min<size_t>(line_end - at, 999);
    messages.push_back(input.substr(at, piece));
    at += piece;
  }
  return messages;
}

Exchange run_exchange(const std::string& input, std::chrono::seconds limit, int stop_signal) {
  using namespace std::chrono_literals;
  Exchange result;
  ChildProcess server = ChildProcess::program(VELTO_SERVER);
  std::this_thread::sleep_for(300ms);
  ChildProcess client = ChildProcess::program(VELTO_CLIENT, input);
  result.client_status = client.wait_exit(limit);
  result.client_out = client.output();
  std::this_thread::sleep_for(500ms);
  result.server_peak_kib = peak_kib(server.pid());
  server.signal(stop_signal);
  result.server_status = server.wait_exit(30s);
  result.server_out = server.output();
  return result;
}
