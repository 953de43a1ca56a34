// The UDP endpoint. Each process binds the fixed port of its role on
// 127.0.0.1 and talks only to the other role's port: under VELTO's rules a
// datagram from any other address or port is discarded unseen, so no other
// local process can inject PDUs. Every send is one datagram, and in each process a single thread
// receives. While the event log is on, each send takes a lock, so that the
// number the log gives the datagram is its place in the kernel's order.
#include "core/endpoint.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "core/datagram.h"
#include "core/network.h"
#include "core/reception.h"
#include "core/send_streams.h"
#include "core/wait.h"
#include "output/events.h"
#include "output/public_call.h"
#include "velto_rules.h"
#include "velto_writer.h"

namespace {

// -1 until the endpoint is started, then 1. Written by the application thread
// before the reception thread exists; atomic for the threads that send.
std::atomic<int32_t> initialized{-1};
int32_t sys_socket = -1;
sockaddr_in remote_addr{};
uint16_t peer_udp_port = 0;
pthread_t listen_th{};
std::atomic<uint16_t> loss_rate{0};
start_mode role = CLIENT;  // written before any thread that sends exists

// The event log's numbers (see output/events.h). handed_over counts the
// datagrams handed to the socket, under send_lock; pdus the PDUs through the
// loss simulation; taken the datagrams from the peer, on the one receiving
// thread (atomic for a test's threads that take turns).
std::mutex send_lock;
int64_t handed_over = 0;
std::atomic<int64_t> pdus{0};
// Under --net, held while a PDU takes its number and goes to the network: the
// PDUs' numbers are the order the network took them in, which its reorderings
// are measured against.
std::mutex network_hand_over;
std::atomic<int64_t> taken{0};
// The kernel reports its drops with each receive (SO_RXQ_OVFL).
bool drops_reported = false;

// On failure *err is the errno, or 0 when the name has no IPv4 address.
bool resolve_loopback(uint16_t port, sockaddr_in* out, int* err) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const int found = getaddrinfo(kLoopbackHostName, nullptr, &hints, &res);
  if (found != 0 || res == nullptr) {
    *err = found == EAI_SYSTEM ? errno : 0;
    return false;
  }
  std::memcpy(out, res->ai_addr, sizeof(*out));
  freeaddrinfo(res);
  out->sin_port = htons(port);
  return true;
}

bool bind_loopback(int fd, uint16_t port) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  local.sin_port = htons(port);
  return bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0;
}

bool from_peer(const sockaddr_in& from) {
  return from.sin_family == AF_INET && from.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
         from.sin_port == htons(peer_udp_port);
}

// -1 with sendto's errno on failure; a signal does not end the send.
int32_t send_datagram(velto_payload buff) {
  for (;;) {
    const ssize_t sent =
        sendto(sys_socket, buff.data, static_cast<size_t>(buff.size), 0,
               reinterpret_cast<const sockaddr*>(&remote_addr), sizeof(remote_addr));
    if (sent >= 0) return static_cast<int32_t>(sent);
    if (errno != EINTR) return -1;
  }
}

// A send on the loopback that fails for one of these reasons may succeed a
// moment later: the kernel was short of buffers or memory, or the socket's
// queue was full. The datagram is then as good as lost, and the protocol's
// repetition repairs it as it repairs a loss. Any other failure (a datagram
// too long for UDP, the loopback down, a rule that refuses it, a socket gone)
// comes again with every copy.
bool failure_passes(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS || err == ENOMEM;
}

// A lasting failure of a copy that the network (--net) sent: its errno, for
// the next send to report, since the copy may have gone out on the network's
// thread after the send that handed it over had returned.
std::atomic<int> network_failure{0};

void note_network_failure(int32_t sent) {
  if (sent < 0 && !failure_passes(errno)) network_failure.store(errno, std::memory_order_relaxed);
}

// A send whose datagram gets its number, under the same lock, whichever
// thread sends: events::kNotHandedOver when the send failed.
int32_t send_numbered(velto_payload buff, int64_t* number) {
  std::lock_guard guard(send_lock);
  const int32_t sent = send_datagram(buff);
  *number = sent < 0 ? events::kNotHandedOver : ++handed_over;
  return sent;
}

// The event log's record of a datagram sent or eaten by the loss simulation,
// with its bytes, which it copies.
void log_send(events::send_fate fate, velto_payload buff, int64_t pdu, int64_t datagram,
              send_stream stream) {
  if (events::on())
    events::pdu_sent(fate, decode_header(buff.data), buff.data, buff.size, pdu, datagram,
                     stream_name(stream));
}

// A receive that also reads the kernel's count of the datagrams it dropped
// from the socket's queue before this one.
ssize_t receive_counting_drops(void* into, size_t capacity, sockaddr_in* from,
                               int64_t* kernel_dropped, int flags) {
  iovec part{into, capacity};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
  msghdr m{};
  m.msg_name = from;
  m.msg_namelen = sizeof(*from);
  m.msg_iov = &part;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof(control);
  const ssize_t n = recvmsg(sys_socket, &m, flags);
  *kernel_dropped = 0;
  if (n < 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
      uint32_t dropped = 0;
      std::memcpy(&dropped, CMSG_DATA(c), sizeof(dropped));
      *kernel_dropped = dropped;
    }
  }
  return n;
}

// The event log's record of a datagram from another address or port.
void log_stranger(const sockaddr_in& from, ssize_t n) {
  if (!events::on()) return;
  char text[INET_ADDRSTRLEN + 8] = "?";
  if (from.sin_family == AF_INET && inet_ntop(AF_INET, &from.sin_addr, text, INET_ADDRSTRLEN))
    std::snprintf(text + std::strlen(text), 8, ":%u", static_cast<unsigned>(ntohs(from.sin_port)));
  events::datagram_rejected("from a stranger", static_cast<int32_t>(n), text);
}

// Why the last start-up on the calling thread failed: each thread that calls
// velto_socket reads its own.
thread_local velto_start_failure start_failure{};

int32_t fail_start(int fd, velto_start_failure why) {
  start_failure = why;
  if (fd >= 0) close(fd);
  sys_socket = -1;
  initialized = -1;
  return -1;
}

// The endpoint runs in the other mode: its port is taken and, in client
// mode, there is no reception thread, so a server socket would wait for ever.
int32_t refuse_other_mode(start_mode asked) {
  const bool server = role == SERVER;
  start_failure = {VELTO_START_MODE, 0, server ? kServerUdpPort : kClientUdpPort};
  velto_flush();
  std::fprintf(stderr,
               "velto: the transport endpoint of this process already runs in %s mode: it "
               "cannot start in %s mode too (one mode per process)\n",
               server ? "server" : "client", asked == SERVER ? "server" : "client");
  std::fflush(stderr);
  return -1;
}

}  // namespace

int32_t initialize_components(start_mode mode) {
  if (initialized != -1) {
    if (mode != role) return refuse_other_mode(mode);
    start_failure = {};
    return initialized;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return fail_start(fd, {VELTO_START_SOCKET, errno, 0});
  sys_socket = fd;

  const bool server = mode == SERVER;
  role = mode;
  const uint16_t local_port = server ? kServerUdpPort : kClientUdpPort;
  peer_udp_port = server ? kClientUdpPort : kServerUdpPort;
  if (server) app_buffer_reset();
  if (!bind_loopback(fd, local_port)) return fail_start(fd, {VELTO_START_BIND, errno, local_port});
  int resolve_error = 0;
  if (!resolve_loopback(peer_udp_port, &remote_addr, &resolve_error))
    return fail_start(fd, {VELTO_START_RESOLVE, resolve_error, peer_udp_port});
  // The log is opened before the socket: its receipts carry the kernel's drops.
  const int one = 1;
  drops_reported = events::on() && setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof(one)) == 0;
  initialized = 1;
  network_start(mode, [](const char* data, int32_t size) -> int64_t {
    const velto_payload buff{const_cast<char*>(data), size};
    if (!events::on()) {
      note_network_failure(send_datagram(buff));
      return events::kNotHandedOver;
    }
    int64_t number = events::kNotHandedOver;
    note_network_failure(send_numbered(buff, &number));
    return number;
  });
  if (server) {
    const int started = pthread_create(&listen_th, nullptr, listening, nullptr);
    if (started != 0) return fail_start(fd, {VELTO_START_THREAD, started, 0});
  }
  start_failure = {};
  return initialized;
}

velto_start_failure initialize_failure() {
  return start_failure;
}

int32_t IP_send(velto_pdu pk, velto_sock_addr /*addr*/) {
  const PublicCall call;
  if (initialized == -1) {
    errno = ENOTCONN;
    return -1;
  }
  // One datagram buffer per sending thread, reused: no allocation per PDU.
  thread_local std::vector<char> datagram;
  const int32_t size = datagram_size(pk);
  datagram.resize(static_cast<size_t>(size));
  write_datagram(pk, datagram.data());
  const int32_t sent = velto_core_send(velto_payload{datagram.data(), size});
  return sent == -1 ? -1 : sent - kHeaderSize;
}

int32_t IP_recv(velto_pdu* pk, velto_sock_addr* addr, uint64_t timeout) {
  if (initialized == -1) return -1;
  const std::chrono::microseconds limit(static_cast<int64_t>(timeout / 1000) * 1000000 +
                                        static_cast<int64_t>((timeout % 1000) * 1000));
  // One staging buffer per receiving thread, reused. Each process has one
  // receiving thread, so its budget learns the gaps of one wait.
  thread_local std::vector<char> staging;
  thread_local spin_budget budget;
  const int32_t capacity = pk->payload.size > 0 ? pk->payload.size : 0;
  staging.resize(static_cast<size_t>(capacity + kHeaderSize));

  ssize_t n = -1;
  int recv_error = 0;
  int64_t kernel_dropped = 0;
  const bool strangers_skipped = velto_departs(VELTO_SENDER_CHECK) != 0;
  // One receive with flags; true when it took a datagram to keep or failed
  // for good. Datagrams from strangers are skipped within the same limit.
  const auto kept_or_failed = [&](int flags) {
    sockaddr_in from{};
    socklen_t from_len = sizeof(from);
    if (drops_reported) {
      n = receive_counting_drops(staging.data(), staging.size(), &from, &kernel_dropped, flags);
    } else {
      n = recvfrom(sys_socket, staging.data(), staging.size(), flags,
                   reinterpret_cast<sockaddr*>(&from), &from_len);
    }
    if (n < 0) {
      recv_error = errno;
      return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
    if (!strangers_skipped || from_peer(from)) return true;
    log_stranger(from, n);
    return false;
  };
  if (velto_departs(VELTO_EXACT_WAIT)) {
    const auto block = [](const wait_limit& l) { block_until_readable(sys_socket, l); };
    if (!spin_then_block(
            budget, limit, [&] { return kept_or_failed(MSG_DONTWAIT); }, block)) {
      errno = ETIMEDOUT;
      return -1;
    }
  } else {
    // As first written: the limit is the socket's SO_RCVTIMEO, which ends on
    // the kernel's tick, and one blocking receive waits it out.
    hand_over_text();
    write_text();
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout % 1000) * 1000);
    if (setsockopt(sys_socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) return -1;
    while (!kept_or_failed(0)) {
      if (n < 0) {
        errno = recv_error == EAGAIN || recv_error == EWOULDBLOCK ? ETIMEDOUT : recv_error;
        return -1;
      }
    }
  }
  if (n < 0) {
    errno = recv_error;
    return -1;
  }

  // The peer's datagrams leave the queue in the order they were handed over.
  const int64_t receipt = events::on() ? taken.fetch_add(1, std::memory_order_relaxed) + 1 : 0;
  const int32_t payload_size = read_datagram(staging.data(), static_cast<int32_t>(n), pk);
  if (payload_size == -1) {
    log_datagram_rejected("shorter than a header", static_cast<int32_t>(n), "the peer", receipt,
                          kernel_dropped);
    errno = EBADMSG;
    return -1;
  }
  log_datagram_in(staging.data(), static_cast<int32_t>(n), receipt, kernel_dropped);
  if (addr != nullptr) {
    addr->ip_addr = kLoopbackHostName;
    addr->ip_addr_size = static_cast<int32_t>(std::strlen(kLoopbackHostName)) + 1;
    addr->port = pk->header.source_port;
  }
  return payload_size;
}

int32_t velto_core_send(velto_payload buff) {
  const send_stream stream = stream_of(role, buff.data, buff.size);
  const bool passes = !loss_drops(stream, loss_rate);
  if (passes && network_on()) {
    if (!events::on()) {
      network_send(buff.data, buff.size, 0, stream);
    } else {
      std::lock_guard guard(network_hand_over);
      const int64_t pdu = pdus.fetch_add(1, std::memory_order_relaxed) + 1;
      log_send(events::send_fate::sent, buff, pdu, events::kHandedOverAsCopies, stream);
      network_send(buff.data, buff.size, pdu, stream);
    }
    if (const int failed = network_failure.exchange(0, std::memory_order_relaxed); failed != 0) {
      errno = failed;
      return -1;
    }
    return buff.size;
  }
  const int64_t pdu = events::on() ? pdus.fetch_add(1, std::memory_order_relaxed) + 1 : 0;
  if (passes) {
    int32_t sent = -1;
    if (!events::on()) {
      sent = send_datagram(buff);
    } else {
      // The record is made once the datagram is on its way, so that the
      // peer's answer waits for none of it, with the time from before the send.
      events::send_begins();
      int64_t number = events::kNotHandedOver;
      sent = send_numbered(buff, &number);
      const int send_error = errno;
      log_send(events::send_fate::sent, buff, pdu, number, stream);
      if (sent < 0) errno = send_error;
    }
    return sent < 0 && failure_passes(errno) ? buff.size : sent;
  }
  velto_print("[VELTO-CORE] Perte du paquet\n");
  log_send(events::send_fate::dropped, buff, pdu, events::kNotHandedOver, stream);
  return buff.size;
}

void set_loss_rate(uint16_t rate) {
  loss_rate = rate;
}

void set_loss_seed(unsigned seed) {
  loss_seed(seed);
}

int32_t full_send(velto_payload buff) {
  if (!events::on()) return send_datagram(buff);
  int64_t number = events::kNotHandedOver;
  return send_numbered(buff, &number);
}

void print_header(velto_pdu bf) {
  velto_print("\nSP: %d, DP: %d, SEQ: %d, ACK: %d", bf.header.source_port, bf.header.dest_port,
              static_cast<int>(bf.header.seq_num), static_cast<int>(bf.header.ack_num));
}

uint64_t get_now_time_usec() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t get_now_time_msec() {
  return get_now_time_usec() / 1000u;
}
