// The engine's narration on standard output: the call-trace line, the trace
// blocks of PDUs, sockets and addresses (shown only while `debug` is on), and
// the fatal `error`. No lock: blocks of two threads may interleave by line.
#include <cstdio>
#include <cstdlib>

#include "velto/engine.h"

namespace {

// state_name uses the numeric value of protocol_state as the index here, so the entries must stay
// in the enum's order, and the bound 8 in state_name must move with their number.
const char* const protocol_states[] = {"IDLE",        "CLOSED",  "SYN_SENT",  "SYN_RECEIVED",
                                       "ESTABLISHED", "CLOSING", "ACCEPTING", "WAITING"};
const char* const kLongSeparator = "------------------------------------------";
const char* const kShortSeparator = "----------------------------------";

const char* state_name(protocol_state s) {
  const int i = static_cast<int>(s);
  // A value outside 0 to 7 gives an empty name instead of a read past the table, so a trace of a
  // damaged socket still prints.
  return i >= 0 && i < 8 ? protocol_states[i] : "";
}

// An address text printed as "%.*s": never read past its size, nor through null.
void print_text_line(const char* label, const char* text, int size) {
  // printf takes a negative precision as no precision at all, so a size of -1 left alone would
  // print up to the first zero byte, wherever that is.
  if (text == nullptr || size < 0) size = 0;
  // The second null test is still needed: a null pointer for %s is undefined even with precision
  // 0. A size that counts the final zero byte, such as 10 for "localhost", prints the same text,
  // since %.*s also stops at a zero.
  std::printf("%s%.*s\n", label, size, text == nullptr ? "" : text);
}

}  // namespace

// Not tied to `debug`. The line goes out in three printf calls, so output of another thread can
// land inside it.
void print_call(const char* name) {
  std::printf("[VELTO] Appel de la fonction: ");
  std::printf("%s", name);
  std::printf("\n");
}

void print_closing_call(const char* name) {
  std::printf("[VELTO] Appel de la fonction :  ");
  std::printf("%s", name);
  std::printf("\n");
}

// The PDU is copied but its payload bytes are not: the caller's buffer must stay valid until this
// returns.
void display_velto_pdu(velto_pdu pdu, const char* prefix) {
  if (debug == 0) return;
  std::printf("%s\n%s\n", kLongSeparator, prefix);
  std::printf("ACK Flag: %d\n", pdu.header.ack);
  std::printf("FIN Flag: %d\n", pdu.header.fin);
  std::printf("SYN Flag: %d\n", pdu.header.syn);
  std::printf("Source Port: %hu\n", pdu.header.source_port);
  std::printf("Destination Port: %hu\n", pdu.header.dest_port);
  std::printf("Sequence Number: %u\n", pdu.header.seq_num);
  std::printf("Acknowledgment Number: %u\n", pdu.header.ack_num);
  std::printf("Payload Size: %d\n", pdu.payload.size);
  if (pdu.payload.size > 0 && pdu.payload.data != nullptr) {
    // The precision bounds the read, so the payload needs no final zero byte. Printing stops at
    // the first zero inside it: the five bytes "ab\0cd" show as "ab" under a Payload Size of 5.
    std::printf("Payload Data: %.*s\n", pdu.payload.size, pdu.payload.data);
  } else {
    std::printf("Payload Data is NULL\n");
  }
  std::printf("%s\n", kShortSeparator);
}

void display_enhanced_socket(enhanced_socket sock, const char* prefix) {
  if (debug == 0) return;
  std::printf("%s\n", kShortSeparator);
  std::printf("%s\n", prefix);
  std::printf("Socket File Descriptor: %d\n", sock.socket.fd);
  std::printf("Socket Protocol State: %s\n", state_name(sock.socket.state));
  print_text_line("Socket Address IP: ", sock.socket.addr.ip_addr, sock.socket.addr.ip_addr_size);
  std::printf("Socket Address Port: %hu\n", sock.socket.addr.port);
  print_text_line("Remote Address IP: ", sock.dist_addr.ip_addr, sock.dist_addr.ip_addr_size);
  std::printf("Remote Address Port: %hu\n", sock.dist_addr.port);
  std::printf("Local Sequence Number: %d\n", sock.NoSeqLoc);
  std::printf("Remote Sequence Number: %d\n", sock.NoSeqDist);
  std::printf("%s\n", kShortSeparator);
}

void display_velto_sock_addr(velto_sock_addr addr, const char* prefix) {
  std::printf("%s\n", kShortSeparator);
  if (debug == 0) return;
  std::printf("%s\n", prefix);
  print_text_line("IP Address: ", addr.ip_addr, addr.ip_addr_size);
  std::printf("Port: %hu\n", addr.port);
  std::printf("%s\n", kShortSeparator);
}

// Does not return. std::exit flushes stdout, so the message is not lost in a pipe, but destructors
// of the callers' local objects do not run.
void error(const char* message, int line) {
  std::printf("%s at line %d\n", message, line);
  std::exit(1);
}
