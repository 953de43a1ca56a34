// The trace blocks, captured from a child process.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "engine/engine.h"
#include "support/child.h"
#include "velto_writer.h"

using namespace std::chrono_literals;

namespace {

// Runs a piece of code in a child process and returns what it printed, so that the tests can
// compare whole trace blocks byte for byte. The child gets ten seconds to end, and its exit status
// is handed back only to a caller that passes a pointer for it. Running in a child also keeps
// lasting effects, such as clearing debug or the exit inside error, away from the test process.
std::string printed(const std::function<void()>& body, int* status = nullptr) {
  ChildProcess child(body);
  const int st = child.wait_exit(10s);
  if (status != nullptr) *status = st;
  return child.output();
}

TEST(Trace, PduBlockShowsFlagsAckFinSynThenNumbersUnsigned) {
  char text[] = "hello world";
  const std::string out = printed([&] {
    // The length 5 cuts "hello world" to "hello", and kNoNumber must print as 4294967295, not as
    // -1.
    display_velto_pdu(velto_pdu{{0, 1234, 1, kNoNumber, 0, 0, 0}, {text, 5}}, "titre");
  });
  EXPECT_EQ(out,
            "------------------------------------------\ntitre\n"
            "ACK Flag: 0\nFIN Flag: 0\nSYN Flag: 0\nSource Port: 0\nDestination Port: 1234\n"
            "Sequence Number: 1\nAcknowledgment Number: 4294967295\nPayload Size: 5\n"
            "Payload Data: hello\n----------------------------------\n");
}

// One payload to print: size is passed on as it stands, even when negative, and with_data chooses
// between a real pointer and null. expected_tail starts at the "Payload Size" line and leaves out
// the closing separator, which the test adds.
struct PayloadCase {
  const char* name;
  int size;
  bool with_data;
  const char* expected_tail;
};

class TracePayload : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(TracePayload, ShowsNoMoreThanThePayload) {
  const PayloadCase c = GetParam();
  // Five bytes with a zero in the middle: with size 5, printing still stops after "ab".
  char text[] = "ab\0cd";
  const std::string out = printed([&] {
    display_velto_pdu(velto_pdu{{}, {c.with_data ? text : nullptr, c.size}}, "t");
  });
  // Drops the header lines, which another test covers. If the label were missing, substr would
  // throw and the test would fail.
  const std::string tail = out.substr(out.find("Payload Size"));
  EXPECT_EQ(tail, std::string(c.expected_tail) + "----------------------------------\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TracePayload,
    ::testing::Values(
        PayloadCase{"EmptyWithPointer", 0, true, "Payload Size: 0\nPayload Data is NULL\n"},
        PayloadCase{"EmptyNull", 0, false, "Payload Size: 0\nPayload Data is NULL\n"},
        PayloadCase{"StopsAtZeroByte", 5, true, "Payload Size: 5\nPayload Data: ab\n"},
        PayloadCase{"NegativeSize", -3, true, "Payload Size: -3\nPayload Data is NULL\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Trace, SocketBlockWithEmptyAddressesAndEmptyTitle) {
  const std::string out = printed([] {
    // The block is printed from the value passed in, so descriptor 3 need not exist in the table.
    enhanced_socket s{};
    s.socket.fd = 3;
    s.socket.state = WAITING;
    s.NoSeqLoc = 1;
    display_enhanced_socket(s, "");
  });
  EXPECT_EQ(out,
            "----------------------------------\n\nSocket File Descriptor: 3\n"
            "Socket Protocol State: WAITING\nSocket Address IP: \nSocket Address Port: 0\n"
            "Remote Address IP: \nRemote Address Port: 0\nLocal Sequence Number: 1\n"
            "Remote Sequence Number: 0\n----------------------------------\n");
}

TEST(Trace, AddressBlockAndTitleEndingInNewline) {
  const std::string out = printed([] {
    display_velto_sock_addr(velto_sock_addr{"127.0.0.1xyz", 9, 1234}, "Titre : \n");
  });
  EXPECT_EQ(out,
            "----------------------------------\nTitre : \n\nIP Address: 127.0.0.1\nPort: 1234\n"
            "----------------------------------\n");
}

TEST(Trace, DebugOffLeavesOnlyTheAddressSeparatorAndTheCallLines) {
  const std::string out = printed([] {
    debug = 0;
    display_velto_pdu(velto_pdu{}, "x");
    display_enhanced_socket(enhanced_socket{}, "x");
    display_velto_sock_addr(velto_sock_addr{}, "x");
    print_call("velto_bind");
    print_closing_call("velto_close");
  });
  EXPECT_EQ(out,
            "----------------------------------\n[VELTO] Appel de la fonction: velto_bind\n"
            "[VELTO] Appel de la fonction :  velto_close\n");
}

TEST(Trace, ErrorPrintsItsLineAndEndsWithStatusOne) {
  int status = 0;
  const std::string out = printed(
      [] {
        // Has no newline, so it may still be waiting in the buffer: error must write it out before
        // its own line and before exiting.
        velto_print("buffered ");
        error("erreur lock mutex", 42);
      },
      &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(out, "buffered erreur lock mutex at line 42\n");
}

}  // namespace
