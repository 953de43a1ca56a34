// Idle programs sleep: once a connected pair has carried a line and nothing
// more comes, neither the server's threads nor the client, waiting on its
// input, spend CPU time; and its output shows the threads' hand-overs in
// causal order.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "support/child.h"
#include "support/net_test.h"

using namespace std::chrono_literals;

namespace {

// CPU time that every thread of pid has run, from the scheduler's own count.
std::chrono::nanoseconds cpu_of(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::chrono::nanoseconds sum{0};
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return sum;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream stat(tasks + "/" + e->d_name + "/schedstat");
    long long ran = 0;
    if (stat >> ran) sum += std::chrono::nanoseconds(ran);
  }
  closedir(dir);
  return sum;
}

constexpr const char* kStdbuf = "/usr/bin/stdbuf";

class Idle : public NetTest {};

TEST_F(Idle, ConnectedPairWithNothingToSendUsesNextToNoCpu) {
  int input[2];
  // Closed on exec: only the client keeps its end, as its standard input.
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  // Line-buffered, so that the test sees how far each program has come. The
  // preloaded library of stdbuf comes before a sanitizer's runtime.
  const char* asan = std::getenv("ASAN_OPTIONS");
  setenv("ASAN_OPTIONS",
         (std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
  ProgramRun live;
  live.args = {"-oL", VELTO_SERVER};
  ChildProcess server = ChildProcess::program(kStdbuf, live);
  ChildProcess client([&input] {
    dup2(input[0], STDIN_FILENO);
    execl(kStdbuf, kStdbuf, "-oL", VELTO_CLIENT, static_cast<char*>(nullptr));
    _exit(127);
  });
  close(input[0]);
  const std::string line = "une ligne, puis plus rien\n";
  ASSERT_EQ(write(input[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ASSERT_TRUE(server.wait_for("[KESTO] Message Recu : une ligne, puis plus rien", 90s))
      << server.output();
  ASSERT_TRUE(client.wait_for("[KESTO] Appel de velto_send valeur de retour", 5s))
      << client.output();
  // Every wait has spun out its budget by now.
  std::this_thread::sleep_for(100ms);
  const auto server_before = cpu_of(server.pid());
  const auto client_before = cpu_of(client.pid());
  std::this_thread::sleep_for(1s);
  EXPECT_LT(cpu_of(server.pid()) - server_before, 10ms);
  EXPECT_LT(cpu_of(client.pid()) - client_before, 10ms);
  close(input[1]);
  EXPECT_EQ(client.wait_exit(10s), 0);
  // What the reception thread printed before it handed the state or the
  // message over comes before what the application thread printed after.
  const std::string out = server.output();
  EXPECT_LT(out.find("PDU ACK recu"), out.find("État du socket aprés la connection :")) << out;
  EXPECT_LT(out.find("data in the buffer"), out.find("payload récupéré")) << out;
}

}  // namespace
