// The engine's narration on standard output: the call-trace line, the trace
// blocks of PDUs, sockets and addresses (shown only while `debug` is on), and
// the fatal `error`. Each block goes out whole, never mixed with another
// thread's lines.
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/engine.h"
#include "output/print_text.h"
#include "velto_writer.h"

namespace {

const char* const protocol_states[] = {"IDLE",        "CLOSED",  "SYN_SENT",  "SYN_RECEIVED",
                                       "ESTABLISHED", "CLOSING", "ACCEPTING", "WAITING"};
#define LONG_SEPARATOR "------------------------------------------\n"
#define SHORT_SEPARATOR "----------------------------------\n"

// A text of at most size bytes that ends at its first zero byte, as "%.*s"
// prints it; nothing for a null text or a negative size.
std::string_view shown(const char* text, int size) {
  if (text == nullptr || size <= 0) return {};
  return {text, strnlen(text, static_cast<size_t>(size))};
}

// A block's text, built by hand rather than by printf (the blocks are on the
// path of every PDU), with the same bytes as "%d", "%u" and "%hu" would give.
class Block {
 public:
  Block() : text_(buffer()) { text_.clear(); }
  Block& operator<<(std::string_view piece) {
    text_.append(piece);
    return *this;
  }
  Block& operator<<(long long number) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof(digits), number).ptr;
    text_.append(digits, end);
    return *this;
  }
  void print() { output::print_text(text_); }

 private:
  static std::string& buffer() {
    thread_local std::string text;
    return text;
  }
  std::string& text_;
};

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
  const velto_header& h = pdu.header;
  const bool has_data = pdu.payload.size > 0 && pdu.payload.data != nullptr;
  Block b;
  b << LONG_SEPARATOR << prefix << "\nACK Flag: " << h.ack << "\nFIN Flag: " << h.fin
    << "\nSYN Flag: " << h.syn << "\nSource Port: " << h.source_port
    << "\nDestination Port: " << h.dest_port << "\nSequence Number: " << h.seq_num
    << "\nAcknowledgment Number: " << h.ack_num << "\nPayload Size: " << pdu.payload.size << "\n";
  if (has_data) {
    b << "Payload Data: " << shown(pdu.payload.data, pdu.payload.size);
  } else {
    b << "Payload Data is NULL";
  }
  b << "\n" SHORT_SEPARATOR;
  b.print();
}

void display_enhanced_socket(enhanced_socket sock, const char* prefix) {
  if (debug == 0) return;
  Block b;
  b << SHORT_SEPARATOR << prefix << "\nSocket File Descriptor: " << sock.socket.fd
    << "\nSocket Protocol State: " << state_name(sock.socket.state)
    << "\nSocket Address IP: " << shown(sock.socket.addr.ip_addr, sock.socket.addr.ip_addr_size)
    << "\nSocket Address Port: " << sock.socket.addr.port
    << "\nRemote Address IP: " << shown(sock.dist_addr.ip_addr, sock.dist_addr.ip_addr_size)
    << "\nRemote Address Port: " << sock.dist_addr.port
    << "\nLocal Sequence Number: " << sock.NoSeqLoc
    << "\nRemote Sequence Number: " << sock.NoSeqDist << "\n" SHORT_SEPARATOR;
  b.print();
}

void display_velto_sock_addr(velto_sock_addr addr, const char* prefix) {
  if (debug == 0) {
    velto_print(SHORT_SEPARATOR);
    return;
  }
  Block b;
  b << SHORT_SEPARATOR << prefix << "\nIP Address: " << shown(addr.ip_addr, addr.ip_addr_size)
    << "\nPort: " << addr.port << "\n" SHORT_SEPARATOR;
  b.print();
}

void error(const char* message, int line) {
  velto_print("%s at line %d\n", message, line);
  velto_flush_all();
  std::exit(1);
}
