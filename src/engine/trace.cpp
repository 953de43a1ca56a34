// The engine's narration on standard output: the call-trace line, the trace
// blocks of PDUs, sockets and addresses (shown only while `debug` is on), and
// the fatal `error`. Each block goes out whole, never mixed with another
// thread's lines.
#include <cstdlib>

#include "engine/engine.h"
#include "velto_writer.h"

namespace {

const char* const protocol_states[] = {"IDLE",        "CLOSED",  "SYN_SENT",  "SYN_RECEIVED",
                                       "ESTABLISHED", "CLOSING", "ACCEPTING", "WAITING"};
#define LONG_SEPARATOR "------------------------------------------\n"
#define SHORT_SEPARATOR "----------------------------------\n"

// An address text printed as "%.*s": never read past its size, nor through null.
struct Text {
  int size;
  const char* text;
};
Text shown(const char* text, int size) {
  if (text == nullptr || size < 0) return Text{0, ""};
  return Text{size, text};
}

}  // namespace

const char* state_name(protocol_state s) {
  const int i = static_cast<int>(s);
  return i >= 0 && i < 8 ? protocol_states[i] : "";
}

// Each line and each block is one velto_print: one unit that no other
// thread's text can split.
void print_call(const char* name) {
  velto_print("[VELTO] Appel de la fonction: %s\n", name);
}

void print_closing_call(const char* name) {
  velto_print("[VELTO] Appel de la fonction :  %s\n", name);
}

void display_velto_pdu(velto_pdu pdu, const char* prefix) {
  if (debug == 0) return;
  const bool has_data = pdu.payload.size > 0 && pdu.payload.data != nullptr;
  velto_print(LONG_SEPARATOR
              "%s\n"
              "ACK Flag: %d\n"
              "FIN Flag: %d\n"
              "SYN Flag: %d\n"
              "Source Port: %hu\n"
              "Destination Port: %hu\n"
              "Sequence Number: %u\n"
              "Acknowledgment Number: %u\n"
              "Payload Size: %d\n"
              "%s%.*s\n" SHORT_SEPARATOR,
              prefix, pdu.header.ack, pdu.header.fin, pdu.header.syn, pdu.header.source_port,
              pdu.header.dest_port, pdu.header.seq_num, pdu.header.ack_num, pdu.payload.size,
              has_data ? "Payload Data: " : "Payload Data is NULL", has_data ? pdu.payload.size : 0,
              has_data ? pdu.payload.data : "");
}

void display_enhanced_socket(enhanced_socket sock, const char* prefix) {
  if (debug == 0) return;
  const Text own = shown(sock.socket.addr.ip_addr, sock.socket.addr.ip_addr_size);
  const Text remote = shown(sock.dist_addr.ip_addr, sock.dist_addr.ip_addr_size);
  velto_print(SHORT_SEPARATOR
              "%s\n"
              "Socket File Descriptor: %d\n"
              "Socket Protocol State: %s\n"
              "Socket Address IP: %.*s\n"
              "Socket Address Port: %hu\n"
              "Remote Address IP: %.*s\n"
              "Remote Address Port: %hu\n"
              "Local Sequence Number: %d\n"
              "Remote Sequence Number: %d\n" SHORT_SEPARATOR,
              prefix, sock.socket.fd, state_name(sock.socket.state), own.size, own.text,
              sock.socket.addr.port, remote.size, remote.text, sock.dist_addr.port, sock.NoSeqLoc,
              sock.NoSeqDist);
}

void display_velto_sock_addr(velto_sock_addr addr, const char* prefix) {
  if (debug == 0) {
    velto_print(SHORT_SEPARATOR);
    return;
  }
  const Text ip = shown(addr.ip_addr, addr.ip_addr_size);
  velto_print(SHORT_SEPARATOR
              "%s\n"
              "IP Address: %.*s\n"
              "Port: %hu\n" SHORT_SEPARATOR,
              prefix, ip.size, ip.text, addr.port);
}

void error(const char* message, int line) {
  velto_print("%s at line %d\n", message, line);
  velto_flush_all();
  std::exit(1);
}
