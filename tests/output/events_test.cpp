// The event log's file: every record of every thread, in time order, each
// with its data exactly, written as the run goes and nothing after the close.
// The log is process-wide and opens once: each test runs in a process of its
// own.
#include "output/events.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Gives each test an open log on a temporary file of its own, and the means to read it back.
class EventLog : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/velto-events-XXXXXX";
    // mkstemp creates the file, which makes the name unique; the descriptor is closed at once
    // because the log opens the file by its path.
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = name;
    ASSERT_EQ(velto_events_open(path_.c_str(), CLIENT), 0);
  }
  void TearDown() override {
    // The byte limit is set through a global call, so it goes back to its largest value after a
    // test that lowered it.
    velto_events_keep_bytes(std::numeric_limits<unsigned>::max());
    std::remove(path_.c_str());
  }

  // Reads the file afresh through its own stream at each call, so a test can also look while the
  // log is still open. Binary mode keeps the bytes as written.
  std::string file() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The records after the header, each without its 0x1E and newline.
  std::vector<std::string> records() const {
    std::vector<std::string> out;
    const std::string text = file();
    // The search starts at 1 to pass over the 0x1E that opens the header at offset 0. For
    // "\x1eH\n\x1eA\n" it finds offset 3, and the only record returned is "A". A file with the
    // header alone gives an empty list.
    size_t at = text.find('\x1e', 1);
    while (at != std::string::npos) {
      const size_t next = text.find('\x1e', at + 1);
      const std::string record =
          text.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
      // EXPECT rather than ASSERT, because a fatal assertion can only stand in a function that
      // returns void.
      EXPECT_EQ(record.back(), '\n') << record;
      out.push_back(record.substr(0, record.size() - 1));
      at = next;
    }
    return out;
  }

  std::string path_;
};

// The record must begin with {"time": for this to work. strtod stops by itself at the comma after
// the number.
double time_of(const std::string& record) {
  return std::strtod(record.c_str() + std::string("{\"time\":").size(), nullptr);
}

// The 8 is the length of "name":" with its quotes, so the result runs from there to the closing
// quote, as in velto:timer_set.
std::string name_of(const std::string& record) {
  const size_t at = record.find("\"name\":\"") + 8;
  return record.substr(at, record.find('"', at) - at);
}

// Gives -1 for a record without a length. The quote that opens the key matters: it keeps
// "payload_length" from matching, so a PDU's record gives -1 too.
long length_of(const std::string& record) {
  const size_t at = record.find("\"length\":");
  return at == std::string::npos ? -1 : std::strtol(record.c_str() + at + 9, nullptr, 10);
}

// Without its time, which no test can know.
std::string without_time(const std::string& record) {
  // The cut keeps the first comma, which is why the expected strings below begin with one.
  return record.substr(record.find(','));
}

TEST_F(EventLog, EachRecordHoldsItsDataExactly) {
  // The largest ack_num must come out as 4294967295, not as a negative number. The raw bytes are
  // the same header in network order, 04d2 being 1234: 15 bytes of header, then "hi".
  const velto_header h{1234, 0, 1, 0xFFFFFFFF, 0, 1, 0};
  // 17 bytes: what follows them in the thread's entries starts past a padding.
  const char raw[] = "\x04\xd2\x00\x00\x01\x00\x00\x00\xff\xff\xff\xff\x00\x01\x00hi";
  events::send_begins();
  // The three sends differ in their datagram field: a number is written as it is, kNotHandedOver
  // becomes null, and kHandedOverAsCopies leaves the field out.
  events::pdu_sent(events::send_fate::sent, h, raw, 17, 1, 1, "data");
  events::pdu_sent(events::send_fate::dropped, h, raw, 15, 2, events::kNotHandedOver, "resend");
  events::pdu_sent(events::send_fate::sent, h, raw, 15, 3, events::kHandedOverAsCopies, "data");
  // Gives the bytes and the datagram number for the pdu_received calls that follow: all three
  // records below carry datagram 7 and the same raw, until the next datagram_in brings 9.
  events::datagram_in(raw, 16, 7, 0);
  events::pdu_received(h, 1, "delivered", "ESTABLISHED");
  events::pdu_received(h, 1, "duplicate acknowledged", "ESTABLISHED");
  events::pdu_received(h, 1, "held back", "ESTABLISHED");
  events::holding_back(true, 1048600, 1048576, 0);
  events::holding_back(false, 1048000, 1048576, 600000);
  // A last argument of 1 adds "kernel_dropped":1 to the record; the 0 given with datagram 7 added
  // nothing.
  events::datagram_in(raw, 16, 9, 1);
  events::pdu_received(h, 1, "duplicate acknowledged", "ESTABLISHED");
  // Without a datagram number the record has neither "datagram" nor "kernel_dropped"; the next
  // call gives both.
  events::datagram_rejected("from a stranger", 20, "127.0.0.1:9");
  events::datagram_rejected("shorter than a header", 3, "the peer", 10, 1);
  events::state_updated(0, "ESTABLISHED", "WAITING");
  events::timer_set("ACK wait", 5);
  // The flag chooses the record's name: true writes timer_expired, false timer_cancelled.
  events::timer_ended("ACK wait", true);
  events::timer_ended("SYN-ACK wait", false);
  events::message("message_sent", 1000);
  // The file is read only after the close, when no record is still waiting to be written.
  velto_events_close();

  const std::string header =
      R"("header":{"source_port":1234,"dest_port":0,"seq_num":1,"ack_num":4294967295,"syn":0,"ack":1,"fin":0})";
  const std::vector<std::string> expected = {
      R"(,"name":"velto:pdu_sent","data":{)" + header +
          R"(,"payload_length":2,"raw":"04d2000001000000ffffffff0001006869","pdu":1,"datagram":1,"stream":"data"}})",
      R"(,"name":"velto:pdu_dropped","data":{)" + header +
          R"(,"payload_length":0,"raw":"04d2000001000000ffffffff000100","pdu":2,"datagram":null,"stream":"resend"}})",
      R"(,"name":"velto:pdu_sent","data":{)" + header +
          R"(,"payload_length":0,"raw":"04d2000001000000ffffffff000100","pdu":3,"stream":"data"}})",
      R"(,"name":"velto:pdu_received","data":{)" + header +
          R"(,"payload_length":1,"raw":"04d2000001000000ffffffff00010068","action":"delivered","state":"ESTABLISHED","datagram":7}})",
      R"(,"name":"velto:pdu_received","data":{)" + header +
          R"(,"payload_length":1,"raw":"04d2000001000000ffffffff00010068","action":"duplicate acknowledged","state":"ESTABLISHED","datagram":7}})",
      R"(,"name":"velto:pdu_received","data":{)" + header +
          R"(,"payload_length":1,"raw":"04d2000001000000ffffffff00010068","action":"held back","state":"ESTABLISHED","datagram":7}})",
      R"(,"name":"velto:holding_back_started","data":{"queued":1048600,"bound":1048576,"output_waiting":0}})",
      R"(,"name":"velto:holding_back_ended","data":{"queued":1048000,"bound":1048576,"output_waiting":600000}})",
      R"(,"name":"velto:pdu_received","data":{)" + header +
          R"(,"payload_length":1,"raw":"04d2000001000000ffffffff00010068","action":"duplicate acknowledged","state":"ESTABLISHED","datagram":9,"kernel_dropped":1}})",
      R"(,"name":"velto:datagram_rejected","data":{"reason":"from a stranger","length":20,"from":"127.0.0.1:9"}})",
      R"(,"name":"velto:datagram_rejected","data":{"reason":"shorter than a header","length":3,"from":"the peer","datagram":10,"kernel_dropped":1}})",
      R"(,"name":"velto:state_updated","data":{"socket":0,"old":"ESTABLISHED","new":"WAITING"}})",
      R"(,"name":"velto:timer_set","data":{"timer":"ACK wait","duration":5}})",
      R"(,"name":"velto:timer_expired","data":{"timer":"ACK wait"}})",
      R"(,"name":"velto:timer_cancelled","data":{"timer":"SYN-ACK wait"}})",
      R"(,"name":"velto:message_sent","data":{"length":1000}})",
  };
  const std::vector<std::string> written = records();
  // Fatal, since the loop indexes written by the size of expected.
  ASSERT_EQ(written.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(without_time(written[i]), expected[i]);
    // without_time has cut the start of the record away, so it is checked here; rfind from
    // position 0 is a test for a prefix.
    EXPECT_EQ(written[i].rfind("{\"time\":", 0), 0U) << written[i];
  }
}

// What --net did to a datagram: the header as sent, the bytes as they went
// out, which copy, and each kind's own figures.
TEST_F(EventLog, NetworkRecordsHoldTheirCopyAndFiguresExactly) {
  // The same header and bytes as in the test above, so that only the figures of each kind are new
  // here.
  const velto_header h{1234, 0, 1, 0xFFFFFFFF, 0, 1, 0};
  const char raw[] = "\x04\xd2\x00\x00\x01\x00\x00\x00\xff\xff\xff\xff\x00\x01\x00hi";
  events::net_duplicated(4, h, raw, 17);
  events::net_dropped("net gemodel", 4, 1, h, raw, 17);
  // Copy 0, byte 16, bit 3: byte 16 is the "i", the last of the 17. The record holds the bytes as
  // passed, as the log flips nothing itself.
  events::net_corrupted(4, 0, 16, 3, h, raw, 17);
  // The 2 comes out as ahead_of, the 5 as the PDU and the 11 as the datagram. With 15 bytes there
  // is no payload, so its payload_length is 0.
  events::net_reordered("jitter", 2, 5, 0, 11, h, raw, 15);
  // The delays are given in thousandths of the unit written: 8000 becomes 8.000 and 8123 becomes
  // 8.123.
  events::net_delayed(4, 1, 12, 8000, 8123, h, raw, 17);
  events::net_sent(6, 1, 13);
  velto_events_close();

  // Stops just before the payload length, so that each record can add its own: 2 through bytes, or
  // 0 for the reordered one.
  const std::string front =
      R"("header":{"source_port":1234,"dest_port":0,"seq_num":1,"ack_num":4294967295,"syn":0,"ack":1,"fin":0},"payload_length":)";
  const std::string bytes = R"(2,"raw":"04d2000001000000ffffffff0001006869")";
  const std::vector<std::string> expected = {
      R"(,"name":"velto:datagram_duplicated","data":{)" + front + bytes +
          R"(,"pdu":4,"copies":2}})",
      R"(,"name":"velto:pdu_dropped","data":{)" + front + bytes +
          R"(,"pdu":4,"cause":"net gemodel","copy":1,"datagram":null}})",
      R"(,"name":"velto:datagram_corrupted","data":{)" + front + bytes +
          R"(,"pdu":4,"copy":0,"byte":16,"bit":3}})",
      R"(,"name":"velto:datagram_reordered","data":{)" + front +
          R"(0,"raw":"04d2000001000000ffffffff000100","pdu":5,"cause":"jitter","copy":0,"datagram":11,"ahead_of":2}})",
      R"(,"name":"velto:datagram_delayed","data":{)" + front + bytes +
          R"(,"pdu":4,"copy":1,"datagram":12,"delay":8.000,"held":8.123}})",
      R"(,"name":"velto:datagram_sent","data":{"pdu":6,"copy":1,"datagram":13}})",
  };
  const std::vector<std::string> written = records();
  ASSERT_EQ(written.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(without_time(written[i]), expected[i]);
}

// --events-bytes: a PDU's record keeps the first bytes only, a --net record
// at least the header, each with its whole length.
struct KeptBytes {
  // The limit given to velto_events_keep_bytes, in bytes; the two strings below have two hex
  // digits for each byte kept.
  unsigned keep;
  const char* pdu;  // the raw of a PDU's record
  const char* net;  // and of a --net record
};

class KeptBytesLog : public EventLog, public ::testing::WithParamInterface<KeptBytes> {};

TEST_P(KeptBytesLog, CutEveryDatagramAndLeaveANetworkRecordItsHeader) {
  const velto_header h{1234, 0, 1, 0xFFFFFFFF, 0, 1, 0};
  const char raw[] = "\x04\xd2\x00\x00\x01\x00\x00\x00\xff\xff\xff\xff\x00\x01\x00hi";
  // Set before anything is logged, so that it holds for all four records.
  velto_events_keep_bytes(GetParam().keep);
  events::send_begins();
  events::pdu_sent(events::send_fate::sent, h, raw, 17, 1, 1, "data");
  events::datagram_in(raw, 17, 1, 0);
  events::pdu_received(h, 2, "delivered", "ESTABLISHED");
  events::net_corrupted(2, 0, 16, 3, h, raw, 17);
  events::net_delayed(2, 0, 2, 8000, 8123, h, raw, 17);
  velto_events_close();
  const std::vector<std::string> written = records();
  ASSERT_EQ(written.size(), 4u);
  for (size_t i = 0; i < written.size(); ++i) {
    // The length stays 2 however much of the raw is cut.
    EXPECT_NE(written[i].find(R"("payload_length":2,)"), std::string::npos) << written[i];
    // The first two records are the PDU sent and the PDU received, the last two come from --net.
    const std::string kept = i < 2 ? GetParam().pdu : GetParam().net;
    // The closing quote is part of the search, so a raw that goes on past the expected bytes
    // fails.
    EXPECT_NE(written[i].find(R"("raw":")" + kept + '"'), std::string::npos) << written[i];
  }
}

// Limits of 0 and 4 fall inside the 15-byte header, where the two kinds of record differ. With 16
// both keep the header and the "h", and 100 is more than the 17 bytes there are, so nothing is
// cut.
INSTANTIATE_TEST_SUITE_P(Keep, KeptBytesLog,
                         ::testing::Values(KeptBytes{0, "", "04d2000001000000ffffffff000100"},
                                           KeptBytes{4, "04d20000",
                                                     "04d2000001000000ffffffff000100"},
                                           KeptBytes{16, "04d2000001000000ffffffff00010068",
                                                     "04d2000001000000ffffffff00010068"},
                                           KeptBytes{100, "04d2000001000000ffffffff0001006869",
                                                     "04d2000001000000ffffffff0001006869"}));

// Threads log at once, one of them holding sends under way across the
// writer's rounds: every record is written once, each thread's in its order,
// the whole file in time order, and a send's record carries the time from
// before the send.
TEST_F(EventLog, RecordsOfConcurrentThreadsAreAllWrittenInTimeOrder) {
  // The first thread must log all 1000 before the sender is done, or the count at the end fails.
  // The sends take at least 100 ms together, while its pauses, one in 64 records, ask for only 50
  // microseconds each.
  constexpr int kEarlyEnd = 1000;
  constexpr int kSends = 100;
  const char* const names[] = {"message_a", "message_b", "message_c"};
  std::atomic<bool> sending{true};
  // Needs no atomic: each thread writes its own element, and the test reads them after the joins.
  long logged[2] = {};
  std::vector<std::thread> busy;
  for (int t = 0; t < 2; ++t)
    busy.emplace_back([&, t] {
      // The first thread ends early: its records outlive it.
      for (long i = 0; sending && (t == 1 || i < kEarlyEnd); ++i) {
        // The length is the record's number within its thread, which lets the check below see a
        // lost, repeated or misplaced one.
        events::message(names[t], static_cast<int>(i));
        logged[t] = i + 1;
        if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
  std::thread sender([&] {
    const velto_header h{};
    const char raw[15] = {};
    for (int i = 0; i < kSends; ++i) {
      events::message(names[2], i);
      events::send_begins();
      // The send is under way for this long, while the other two threads go on logging records
      // with later times.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      events::pdu_sent(events::send_fate::sent, h, raw, 15, i + 1, i + 1, "data");
    }
    // Lets the second thread end, as it has no limit of its own.
    sending = false;
  });
  sender.join();
  // Every thread has ended before the close, so no record can come too late to be written.
  for (auto& t : busy) t.join();
  velto_events_close();

  // The length expected next under each name; a name not seen before starts at 0.
  std::map<std::string, long> next;
  double last = 0;
  double last_send = -1;
  int sends = 0;
  for (const std::string& r : records()) {
    const double t = time_of(r);
    // Equal times are allowed, as two threads may log within the same microsecond.
    ASSERT_GE(t, last) << r;
    last = t;
    const std::string name = name_of(r);
    if (name == "velto:pdu_sent") {
      ++sends;
      last_send = t;
      continue;
    }
    // A missing record shows as a jump, a repeated one as a step back.
    EXPECT_EQ(length_of(r), next[name]++) << r;
    // A send's record has the time from before the sleep that follows it,
    // to the microsecond.
    if (name == "velto:message_c" && last_send >= 0) {
      // The sender logs its next message after the sleep of 1 ms, so it lies at least that far
      // from a time taken at send_begins. A time taken at pdu_sent would leave almost no gap. The
      // 0.001 ms of slack covers the rounding of both times.
      EXPECT_GE(t - last_send, 0.999) << "a send's record took the time of its end: " << r;
    }
  }
  // Together with the unbroken numbering, these totals show that no thread lost its last records.
  EXPECT_EQ(next["velto:message_a"], kEarlyEnd);
  EXPECT_EQ(next["velto:message_b"], logged[1]);
  EXPECT_EQ(next["velto:message_c"], kSends);
  EXPECT_EQ(sends, kSends);
}

TEST_F(EventLog, RecordsReachTheFileAsTheRunGoesAndNoneAfterTheClose) {
  events::timer_set("connect sleep", 5000);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The log stays open while this polls, so the record can only get there by the writer's own
  // rounds, not by the close.
  while (records().empty() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(records().size(), 1U) << "not written within 5 s of being logged";

  events::timer_ended("connect sleep", true);
  velto_events_close();
  // Neither this message nor the second close may add to the file.
  events::message("message_sent", 3);
  velto_events_close();
  // Gives a late write time to show before the file is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::vector<std::string> written = records();
  ASSERT_EQ(written.size(), 2U);
  EXPECT_EQ(name_of(written[1]), "velto:timer_expired");
}

// A file that cannot grow (its size limit reached, as a full disk or a
// failing device would stop it): the failure is said at once with the path
// and the reason, the file keeps only whole records, and nothing more is
// logged. In rounds and at the close alike.
TEST_F(EventLog, FailedWriteIsSaidAtOnceAndTheFileKeepsOnlyWholeRecords) {
  // By default this signal ends the process when a write passes the size limit; ignored, it lets
  // the write fail with EFBIG instead.
  std::signal(SIGXFSZ, SIG_IGN);
  constexpr rlim_t kLimit = 6000;  // bytes: the header and some records
  // Only the soft limit is lowered. The hard one stays unlimited, so the soft one can be raised
  // again below.
  const rlimit small{kLimit, RLIM_INFINITY};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  ::testing::internal::CaptureStderr();
  const std::string datagram(40, 'x');
  velto_header h{};
  h.ack = 1;
  // Ends as soon as the failure is known. The 400 rounds are ample: at 40 bytes each, the raw
  // digits alone would make 32000 characters against a limit of 6000.
  for (int i = 0; i < 400 && velto_events_failure() == 0; ++i) {
    events::send_begins();
    events::pdu_sent(events::send_fate::sent, h, datagram.data(),
                     static_cast<int32_t>(datagram.size()), i + 1, i + 1, "data");
    events::message("message_sent", i);
    // A pause now and then lets the writer's rounds run while records are still coming in.
    if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  velto_events_close();
  const std::string said = ::testing::internal::GetCapturedStderr();
  // Lifted before the checks, because the limit applies to any file the process writes, not just
  // the log.
  const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
  setrlimit(RLIMIT_FSIZE, &none);

  EXPECT_EQ(velto_events_failure(), EFBIG);
  // Comparing the whole of standard error also shows that the failure is said once, not again at
  // the close.
  EXPECT_EQ(said, "client: cannot write the event log '" + path_ +
                      "': File too large (it keeps the records before; the exit status will be "
                      "1)\n");
  const std::string text = file();
  EXPECT_LE(text.size(), kLimit);
  ASSERT_FALSE(text.empty());
  // A record cut off in the middle would leave the file without its final newline.
  EXPECT_EQ(text.back(), '\n');
  const std::vector<std::string> written = records();
  ASSERT_FALSE(written.empty());
  // The two braces close the data and then the record itself.
  for (const std::string& r : written) EXPECT_TRUE(r.ends_with("}}")) << r;
  // What comes after the failure is not logged.
  events::message("message_sent", 1);
  // Time enough for a round of the writer, had it still been logging.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(file(), text);
}

}  // namespace
