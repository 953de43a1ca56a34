// The user's tools: the Wireshark dissector (through tshark), the capture
// script and the lossy demo.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/net_test.h"
#include "support/peer.h"

namespace {

// A std::string, so that + can join it to literals. VELTO_BUILD_DIR is instead pasted between
// literals in the commands below, so that macro must expand to a string literal.
const std::string kRoot = VELTO_SOURCE_DIR;

// The shell's exit status is the answer: zero when it can resolve the name. The name goes into the
// command line unquoted, so pass a plain program name.
bool have(const char* program) {
  return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// Captures standard output only; a caller that wants diagnostics adds 2>&1. The exit status is
// dropped, which is why some commands below end with an echo of $?. A failed popen gives an empty
// string, just like a command that prints nothing.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

// Network order, for the IP and UDP headers: 0x4500 in 2 bytes is shifted by 8, then by 0, and
// gives 45 00. With a 32-bit value, bytes must not exceed 4, or the shift would be undefined.
void put_be(std::string& out, uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_le(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A capture file of raw IPv4 packets, each a UDP datagram on 127.0.0.1.
struct Datagram {
  uint16_t from, to;
  std::string bytes;
};

// Builds the file in memory: a 24-byte file header, then for each datagram a 16-byte record header
// and the packet. The pcap fields are little-endian and the packet's own headers big-endian, so
// the two helpers are not interchangeable.
void write_pcap(const std::string& path, const std::vector<Datagram>& datagrams) {
  std::string file;
  // Readers learn the byte order of the pcap headers from this number; here it lands as d4 c3 b2
  // a1, so each later pcap field must go through put_le too.
  put_le(file, 0xa1b2c3d4, 4);
  put_le(file, 2, 2);
  put_le(file, 4, 2);
  put_le(file, 0, 4);
  put_le(file, 0, 4);
  put_le(file, 65535, 4);
  put_le(file, 101, 4);  // LINKTYPE_RAW
  uint32_t second = 0;
  for (const Datagram& d : datagrams) {
    std::string packet;
    // Version 4 and a header length of 5 words, that is 20 bytes without options. The lengths
    // below rely on this.
    put_be(packet, 0x4500, 2);
    // 20 bytes of IP header plus 8 of UDP: a 14-byte datagram gives 42 here and 22 in the UDP
    // length field.
    put_be(packet, static_cast<uint32_t>(28 + d.bytes.size()), 2);
    put_be(packet, 0, 4);
    put_be(packet, 0x4011, 2);  // TTL 64, UDP
    put_be(packet, 0, 2);
    put_be(packet, 0x7f000001, 4);
    put_be(packet, 0x7f000001, 4);
    put_be(packet, d.from, 2);
    put_be(packet, d.to, 2);
    put_be(packet, static_cast<uint32_t>(8 + d.bytes.size()), 2);
    // In UDP over IPv4 a zero checksum means that none was computed.
    put_be(packet, 0, 2);
    packet += d.bytes;
    // Packets are stamped 1 s, 2 s and so on, with zero microseconds, so the file does not depend
    // on the clock.
    put_le(file, ++second, 4);
    put_le(file, 0, 4);
    // Captured length, then original length; they are equal because no packet is cut short.
    put_le(file, static_cast<uint32_t>(packet.size()), 4);
    put_le(file, static_cast<uint32_t>(packet.size()), 4);
    file += packet;
  }
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // tshark opens it.
  std::ofstream(path, std::ios::binary) << file;
}

TEST(Dissector, DecodesEveryKindOfPduFieldByField) {
  if (!have("tshark")) GTEST_SKIP() << "tshark is not installed";
  const std::string pcap = "/tmp/velto-dissector-" + std::to_string(getpid()) + ".pcap";
  write_pcap(pcap,
             {{kClientPort, kServerPort, wire(make_pdu(0, 1234, 0, kAllOnes, 1, 0))},
              {kServerPort, kClientPort, wire(make_pdu(1234, 0, 0, 0, 1, 1))},
              {kClientPort, kServerPort, wire(make_pdu(0, 1234, kAllOnes, 0, 0, 1))},
              {kClientPort, kServerPort, wire(make_pdu(0, 1234, 1, kAllOnes, 0, 0, 0, "salut"))},
              {kClientPort, kServerPort, wire(make_pdu(0, 1234, 0, kAllOnes, 0, 0))},
              {kServerPort, kClientPort, wire(make_pdu(1234, 0, kAllOnes, 1, 0, 1))},
              {kClientPort, kServerPort, wire(make_pdu(0, 1234, 0, 0, 2, 0))},
              {kClientPort, kServerPort, wire(make_pdu(0, 1234, 0, 0, 0, 1, 1))},
              {kClientPort, kServerPort, std::string(14, '\x01')}});
  const std::string out = run("tshark -r " + pcap + " -X lua_script:" + kRoot +
                              "/tools/wireshark/velto.lua -T fields -E separator='|' -e "
                              "velto.src_port -e velto.dst_port -e velto.seq"
                              " -e velto.ack_num -e velto.syn -e velto.ack -e velto.fin -e "
                              "velto.len -e velto.payload -e _ws.col.Info"
                              " -e _ws.expert.group 2>/dev/null");
  // Display filters on the fields' names.
  const std::string filtered =
      run("tshark -r " + pcap + " -X lua_script:" + kRoot +
          "/tools/wireshark/velto.lua -Y 'velto.ack == 1 && velto.ack_num == 1"
          " && velto.src_port == 1234' -T fields -e frame.number 2>/dev/null");
  std::remove(pcap.c_str());
  // Frames 2, 3, 6 and 8 have ack 1, but only frame 6 also has ack_num 1.
  EXPECT_EQ(filtered, "6\n");
  EXPECT_EQ(out,
            "0|1234|0|4294967295|1|0|0|0||SYN|\n"
            "1234|0|0|0|1|1|0|0||SYN-ACK|\n"
            "0|1234|4294967295|0|0|1|0|0||ACK 0|\n"
            "0|1234|1|4294967295|0|0|0|5|salut|DATA 1 len=5|\n"
            "0|1234|0|4294967295|0|0|0|0||DATA 0 len=0|\n"
            "1234|0|4294967295|1|0|1|0|0||ACK 1|\n"
            "0|1234|0|0|2|0|0|0||PDU|\n"
            "0|1234|0|0|0|1|1|0||PDU|\n"
            "|||||||||Malformed: 14 bytes|117440512\n");  // 0x07000000: the malformed group
}

// The timestamps vary; the exchange does not. The list ends at the blank line
// before the ladder.
std::vector<std::string> exchange_of(const std::string& decoded) {
  std::vector<std::string> pdus;
  for (const std::string& line : lines_of(decoded)) {
    if (line.empty()) break;
    // The first ten characters are the part that varies. Lines no longer than that are skipped, so
    // substr stays in range and no entry is empty.
    if (line.size() > 10) pdus.push_back(line.substr(10));
  }
  return pdus;
}

// A file that cannot be opened reads as an empty string, so the caller's checks on its contents
// fail with a message.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Capture, RecordsAndDecodesTheWholeExchange) {
  if (!have("tshark")) GTEST_SKIP() << "tshark is not installed";
  const std::string base = "/tmp/velto-capture-" + std::to_string(getpid());
  const std::string out = run("printf 'bonjour\\nsalut\\n' | VELTO_BUILD_DIR=" VELTO_BUILD_DIR " " +
                              kRoot + "/tools/capture --svg " + base + ".svg --mermaid " + base +
                              ".mmd " + base + ".pcap 2>&1");
  const std::string svg = read_file(base + ".svg");
  const std::string mermaid = read_file(base + ".mmd");
  // Removed before the assertions, since a failed ASSERT returns from the test at once.
  for (const char* ext : {".pcap", ".svg", ".mmd"}) std::remove((base + ext).c_str());
  const std::vector<std::string> pdus = exchange_of(out);
  // The handshake: the SYN, two SYN-ACKs at once, and maybe a third from the
  // resend thread if its next pass came before the ACK; each one gets an ACK.
  ASSERT_GE(pdus.size(), 9u) << out;
  // Only these three places are fixed; after them the client's ACKs may mix with a third SYN-ACK.
  // The minimum of nine is one SYN, two SYN-ACKs, two ACKs and four PDUs for the two lines.
  EXPECT_EQ(pdus[0], "client -> server  SYN");
  EXPECT_EQ(pdus[1], "server -> client  SYN-ACK");
  EXPECT_EQ(pdus[2], "server -> client  SYN-ACK");
  const auto data = std::find(pdus.begin(), pdus.end(), "client -> server  DATA 0 len=9");
  ASSERT_NE(data, pdus.end()) << out;
  // Counted only up to the first DATA: with three SYN-ACKs there, three client ACKs must stand
  // there as well.
  const auto synacks = std::count(pdus.begin(), data, "server -> client  SYN-ACK");
  EXPECT_GE(synacks, 2);
  EXPECT_EQ(std::count(pdus.begin(), data, "client -> server  ACK 0"), synacks) << out;
  // The tail must match exactly, so a repeated DATA or a SYN-ACK arriving after the first DATA
  // fails the test.
  EXPECT_EQ(std::vector<std::string>(data, pdus.end()),
            (std::vector<std::string>{"client -> server  DATA 0 len=9", "server -> client  ACK 0",
                                      "client -> server  DATA 1 len=7", "server -> client  ACK 1"}))
      << out;
  // The ladder follows the list, and the pictures are written beside the pcap.
  EXPECT_NE(out.find("│── DATA 0 len=9 \"bonjour\" ─"), std::string::npos) << out;
  // The ladder's last line names the file the user gave.
  const std::string name = base.substr(base.rfind('/') + 1) + ".pcap: ";
  EXPECT_NE(out.find(name + std::to_string(pdus.size()) + " PDUs, 0 lost"), std::string::npos)
      << out;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(mermaid.rfind("sequenceDiagram\n", 0), 0u) << mermaid;
  EXPECT_NE(mermaid.find("\n    client->>server: DATA 1 len=7 \"salut\" at "), std::string::npos)
      << mermaid;
  EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
  EXPECT_NE(svg.find("</svg>\n"), std::string::npos);
}

// With tshark the run is kept under the name given, which the ladder says.
TEST(LossyDemo, EachLineArrivesOnce) {
  if (!have("nft")) GTEST_SKIP() << "nftables is not installed";
  const bool recorded = have("tshark");
  const std::string base = "/tmp/velto-lossy-" + std::to_string(getpid());
  const std::string out = run("VELTO_BUILD_DIR=" VELTO_BUILD_DIR " " + kRoot +
                              "/tools/lossy-demo 10 " + (recorded ? base + ".pcap" : "") + " 2>&1");
  if (recorded) {
    const std::string name = base.substr(base.rfind('/') + 1);
    EXPECT_NE(out.find("\n" + name + ".pcap: "), std::string::npos) << out;
    EXPECT_EQ(out.find("run.pcap"), std::string::npos) << out;
    // Removing the files also proves that they were written: remove fails on a missing one.
    for (const std::string& file : {base + ".pcap", base + "-lost.pcap"})
      EXPECT_EQ(std::remove(file.c_str()), 0) << file << " was not written";
  }
  // The closing newline matters for the empty message: without it, that text would match each of
  // the other messages too.
  for (const char* line :
       {"[KESTO] Message Recu : Bonjour VELTO\n", "[KESTO] Message Recu : quatrième ligne\n",
        "[KESTO] Message Recu : dernière ligne\n", "[KESTO] Message Recu : \n"}) {
    EXPECT_EQ(count_of(out, line), 1u) << line << "\n" << out;
  }
  // One more message than the texts checked above; the fifth is only counted.
  EXPECT_EQ(count_of(out, "[KESTO] Reception d'un message de taille : "), 5u) << out;
  EXPECT_NE(out.find("Dropping 10 % of the datagrams."), std::string::npos);
}

struct DemoBusyCase {
  const char* name;
  uint16_t port;
  const char* cause;  // on standard error
};

// NetTest already supplies the fixture base, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class DemoBusyPort : public NetTest, public ::testing::WithParamInterface<DemoBusyCase> {};

TEST_P(DemoBusyPort, SaysWhyExitsOneAndLeavesNoFolderBehind) {
  // Holds the port until the test ends, so the demo finds it taken. Nothing is sent, so the
  // destination port 1 is never used.
  ScriptedPeer squatter(GetParam().port, 1);
  ASSERT_TRUE(squatter.ok());
  std::string tmp = "/tmp/velto-demo-XXXXXX";
  // mkdtemp replaces the X's in place, hence the writable buffer; tmp then holds the real name.
  ASSERT_NE(mkdtemp(tmp.data()), nullptr);
  // The order of redirections counts: standard error goes to the pipe first, then standard output
  // is discarded. The echo is a separate command, so its status line still reaches the pipe.
  const std::string err = run("TMPDIR=" + tmp + " VELTO_BUILD_DIR=" VELTO_BUILD_DIR " " + kRoot +
                              "/tools/demo 2>&1 >/dev/null; echo \"status $?\"");
  EXPECT_TRUE(err.ends_with("status 1\n")) << err;
  EXPECT_NE(err.find(GetParam().cause), std::string::npos) << err;
  // rmdir succeeds only on an empty folder, so it is both the check and the cleanup.
  EXPECT_EQ(rmdir(tmp.c_str()), 0) << "the demo left files in " << tmp;
}

// The expected texts spell out the port numbers, so they must change together with kServerPort and
// kClientPort. The lambda makes the test names end in Server or Client.
INSTANTIATE_TEST_SUITE_P(
    Ports, DemoBusyPort,
    ::testing::Values(
        DemoBusyCase{"Server", kServerPort,
                     "tools/demo: the server could not start:\nserver: cannot bind UDP "
                     "127.0.0.1:13487: Address already in use"},
        DemoBusyCase{"Client", kClientPort,
                     "client: cannot bind UDP 127.0.0.1:13488: Address already in "
                     "use (is another client running?)\ntools/demo: the client "
                     "could not start"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A wrong command line: one line that names the word and points to --help, status 2.
TEST(LossyDemo, RefusesARateOutOfRange) {
  // 101 is the first whole number above the range. Running from the root lets the tool be called
  // by the relative path that the expected message shows.
  EXPECT_EQ(run("cd " + kRoot + " && tools/lossy-demo 101 2>&1; echo \"status $?\""),
            "tools/lossy-demo: bad RATE '101': give the percentage of datagrams to drop, 0 to 100 "
            "(try 'tools/lossy-demo --help')\nstatus 2\n");
}

TEST(BuildMatrix, RefusesAnUnknownBuildBeforeBuildingAny) {
  // The valid name comes first on purpose: comparing the whole output shows that nothing was
  // printed for release-gcc before debug was refused.
  const std::string out =
      run("cd " + kRoot + " && tools/build-matrix release-gcc debug 2>&1; echo \"status $?\"");
  EXPECT_EQ(out,
            "tools/build-matrix: no build 'debug': give release-gcc, release-clang or hardened "
            "(try 'tools/build-matrix --help')\nstatus 2\n");
}

}  // namespace
