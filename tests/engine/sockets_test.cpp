// The socket calls that exchange no PDU, in-process with the core in client mode.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "support/child.h"
#include "support/net_test.h"
#include "support/peer.h"

using namespace std::chrono_literals;

namespace {

const velto_sock_addr kAddr{"127.0.0.1", 10, 1234};

// The tests name descriptors by number, counting from 0, so each one needs a core in which no
// socket has been made yet.
class Sockets : public NetTest {};

TEST_F(Sockets, DescriptorsCountUpFromZeroAndStartInIdle) {
  EXPECT_EQ(velto_socket(CLIENT), 0);
  EXPECT_EQ(velto_socket(CLIENT), 1);
  EXPECT_EQ(load_state(0), IDLE);
  EXPECT_EQ(valid_socket(1), 1);
  EXPECT_EQ(valid_socket(2), 0);
  EXPECT_EQ(valid_socket(-1), 0);
}

// Calls at once from many threads: every descriptor handed out once, none
// skipped, each entry its own.
TEST_F(Sockets, DescriptorsHandedOutAtOnceAreAllDistinct) {
  // Starts the core before the threads do, and takes descriptor 0, which is why the smallest one
  // they get is 1.
  ASSERT_EQ(velto_socket(CLIENT), 0);
  constexpr int kThreads = 8;
  constexpr int kEach = 100;
  // Sized beforehand, with one list per thread: no thread touches another's list, so no lock is
  // needed.
  std::vector<std::vector<int>> got(kThreads);
  {
    // The threads are joined when this block ends, so the lists are complete before they are read.
    std::vector<std::jthread> callers;
    for (int t = 0; t < kThreads; ++t)
      callers.emplace_back([&got, t] {
        for (int i = 0; i < kEach; ++i) got[t].push_back(velto_socket(CLIENT));
      });
  }
  std::set<int> all;
  for (const auto& each : got) all.insert(each.begin(), each.end());
  // 800 different values between 1 and 800 leave no gap: a descriptor given twice would make the
  // set smaller, and a failed call would put -1 at its start.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), kThreads * kEach);
  for (const int d : all) EXPECT_EQ(snapshot(d).socket.fd, d);
}

TEST_F(Sockets, FailedStartConsumesTheDescriptor) {
  {
    // Holds the client's UDP port so that the start fails. The port is free again at the end of
    // the block, and the next call succeeds with 1, as 0 was spent on the failure.
    ScriptedPeer squatter(kClientPort, kServerPort);
    EXPECT_EQ(velto_socket(CLIENT), -1);
  }
  EXPECT_EQ(load_state(0), IDLE);
  EXPECT_EQ(velto_socket(CLIENT), 1);
}

// One mode per process: the other one is a failed start, which says why;
// the same mode goes on working.
TEST_F(Sockets, OtherModeIsAFailedStartThatSaysWhy) {
  ASSERT_EQ(velto_socket(CLIENT), 0);
  EXPECT_EQ(velto_socket(SERVER), -1);
  EXPECT_EQ(velto_socket_failure().step, VELTO_START_MODE);
  // Descriptor 1 went to the refused SERVER call, hence 2. The success also sets the recorded
  // failure back to VELTO_START_OK.
  EXPECT_EQ(velto_socket(CLIENT), 2);
  EXPECT_EQ(velto_socket_failure().step, VELTO_START_OK);
}

TEST_F(Sockets, FullTableRefusesWithoutConsumingADescriptor) {
  for (int i = 0; i < kTableSize; ++i) ASSERT_EQ(velto_socket(CLIENT), i);
  // Asked twice, to see that a refusal leaves the table as it was.
  EXPECT_EQ(velto_socket(CLIENT), -1);
  EXPECT_EQ(velto_socket(CLIENT), -1);
  // The first number past the table's end: valid_socket, bind and close must all turn it down by
  // its range, as it has no entry.
  EXPECT_EQ(valid_socket(kTableSize), 0);
  EXPECT_EQ(velto_bind(kTableSize, kAddr), -1);
  EXPECT_EQ(velto_close(kTableSize), -1);
}

TEST_F(Sockets, BindRecordsTheAddressOnceAndByReference) {
  ASSERT_EQ(velto_socket(CLIENT), 0);
  char text[] = "127.0.0.1";
  ASSERT_EQ(velto_bind(0, velto_sock_addr{text, 10, 1234}), 0);
  EXPECT_EQ(load_state(0), WAITING);
  // The socket is WAITING by now, and bind takes only an IDLE one; the first address must survive
  // the refusal.
  EXPECT_EQ(velto_bind(0, velto_sock_addr{"other", 6, 99}), -1);
  const enhanced_socket s = snapshot(0);
  EXPECT_EQ(s.socket.addr.port, 1234);
  // Compares pointers, not letters: the entry keeps the caller's own pointer, so the text must
  // live as long as the socket uses it.
  EXPECT_EQ(s.socket.addr.ip_addr, text);
  EXPECT_EQ(velto_bind(5, kAddr), -1);
  EXPECT_EQ(velto_bind(-1, kAddr), -1);
}

TEST_F(Sockets, CloseEndsOnlyAnEstablishedSocketAndSaysSoUnderVeltoRules) {
  ASSERT_EQ(velto_socket(CLIENT), 0);
  // In these states close must refuse and change nothing, neither the state nor the descriptor's
  // validity.
  for (protocol_state s : {IDLE, WAITING, ACCEPTING, SYN_SENT, SYN_RECEIVED}) {
    store_state(0, s);
    EXPECT_EQ(velto_close(0), -1);
    EXPECT_EQ(load_state(0), s);
    EXPECT_EQ(valid_socket(0), 1);
  }
  store_state(0, ESTABLISHED);
  // No edition is chosen here, so 0 also shows that Velto rules are the default; classic rules
  // answer -1.
  EXPECT_EQ(velto_close(0), 0);
  EXPECT_EQ(load_state(0), CLOSED);
  EXPECT_EQ(snapshot(0).socket.fd, -1);
  EXPECT_EQ(valid_socket(0), 0);
  EXPECT_EQ(velto_bind(0, kAddr), -1);
  EXPECT_EQ(velto_close(0), -1);
  // Refused before the null buffer or the missing address matters, and without waiting for a
  // message or a client that cannot come.
  EXPECT_EQ(velto_recv(0, nullptr, 0), -1);
  EXPECT_EQ(velto_accept(0, nullptr), -1);
}

TEST_F(Sockets, SocketCallsPrintTheirTraces) {
  // Runs in a child so that its whole output can be compared, byte for byte. The close comes on a
  // WAITING socket, so it prints its call line and no state after it.
  ChildProcess child([] {
    const int fd = velto_socket(CLIENT);
    velto_bind(fd, kAddr);
    velto_close(fd);
  });
  ASSERT_EQ(child.wait_exit(5s), 0);
  EXPECT_EQ(
      child.output(),
      "[VELTO] Appel de la fonction: velto_socket\n"
      "----------------------------------\nétat du socket\nSocket File Descriptor: 0\n"
      "Socket Protocol State: IDLE\nSocket Address IP: \nSocket Address Port: 0\n"
      "Remote Address IP: \nRemote Address Port: 0\nLocal Sequence Number: 0\n"
      "Remote Sequence Number: 0\n----------------------------------\n"
      "[VELTO] Appel de la fonction: velto_bind\n"
      "----------------------------------\n\nSocket File Descriptor: 0\n"
      "Socket Protocol State: WAITING\nSocket Address IP: 127.0.0.1\nSocket Address Port: 1234\n"
      "Remote Address IP: \nRemote Address Port: 0\nLocal Sequence Number: 0\n"
      "Remote Sequence Number: 0\n----------------------------------\n"
      "[VELTO] Appel de la fonction :  velto_close\n");
}

// No socket has been made, so every descriptor is unknown, 0 included. Calls that would otherwise
// wait for the peer must return -1 straight away.
TEST(SocketsUnstarted, CallsOnUnknownDescriptorsFailAtOnce) {
  char buf[4];
  EXPECT_EQ(velto_recv(0, buf, 4), -1);
  EXPECT_EQ(velto_accept(7, nullptr), -1);
  EXPECT_EQ(velto_connect(0, kAddr), -1);
  EXPECT_EQ(velto_connect(-4, kAddr), -1);
}

TEST(SocketsUnstarted, SendOnAnUnconnectedSocketEndsTheProcess) {
  // Unlike the calls above, velto_send does not return -1 here: it prints its line and exits with
  // status 1, which would end the test program too, hence the child.
  ChildProcess child([] {
    char msg[] = "x";
    velto_send(0, msg, 2);
    velto_send(5000, msg, 2);
  });
  const int status = child.wait_exit(5s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(child.output(), "non non non, t’es pas connecté \n");
}

}  // namespace
