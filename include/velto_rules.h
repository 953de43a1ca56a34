// The two editions of the rules that a process plays: VELTO's rules, and the
// rules as first written, which VELTO's depart from where they lead to a
// fault. Each departure is named here once, with its reason; the code asks
// velto_departs at that one place, and doc/rules.md gives each its row.
#ifndef VELTO_RULES_H
#define VELTO_RULES_H

#ifdef __cplusplus
extern "C" {
#endif

enum velto_rules_edition {
  VELTO_RULES_VELTO = 0,    // VELTO's rules: every departure below (the default)
  VELTO_RULES_CLASSIC = 1,  // the rules as first written
};

enum velto_departure {
  // The core takes datagrams from the peer's UDP address only: as first
  // written, the sender is not looked at, so any local process can inject PDUs.
  VELTO_SENDER_CHECK,
  // A timed receive ends at its limit on the monotonic clock: as first
  // written, SO_RCVTIMEO sets it, and the kernel's tick stretches a 5 ms
  // wait to 12 ms or more on a 250 Hz kernel.
  VELTO_EXACT_WAIT,
  // The loss simulation draws from a generator per stream of sends, and
  // drops nothing at rate 0: as first written, one rand() sequence for the
  // process, whose order depends on how threads interleave, and at rate 0 a
  // draw of exactly 0 still drops.
  VELTO_LOSS_BY_STREAM,
  // A SYN-ACK never acknowledges data: as first written, one whose ack_num
  // equals the sequence bit ends the send, and the message is reported sent
  // while the peer, still opening after a lost ACK, dropped it.
  VELTO_SYN_ACK_NOT_ACK,
  // A SYN on an established socket is unexpected: as first written, it is
  // judged like data (its syn flag looked at by no row), so a later client's
  // SYN is delivered as a message.
  VELTO_LATER_SYN,
  // The peer's sequence number is kept to its low bit: as first written, to
  // its low 8 bits, so a SYN numbered 2 leaves the server expecting a 2 that
  // no data PDU carries, and every message is acknowledged, never delivered.
  VELTO_ONE_BIT,
  // velto_send refuses a message longer than VELTO_MAX_MESSAGE_SIZE
  // (EMSGSIZE): as first written, it sends it, and the server cuts it to that
  // size unsaid.
  VELTO_MESSAGE_BOUND,
  // The server's queue of messages not yet read is bounded (--queue-bytes):
  // as first written, it grows without bound.
  VELTO_QUEUE_BOUND,
  // velto_close says whether it closed (0): as first written, -1 in every case.
  VELTO_CLOSE_RESULT,
  // The server prints a message's own bytes: as first written, its buffer up
  // to the first zero byte, so a message without one shows the rest of an
  // earlier, longer one ("abnjour").
  VELTO_OWN_BYTES_PRINTED,
  // The client sends every byte of a line, zero bytes inside too: as first
  // written, the line up to its first zero byte, the rest of it lost.
  VELTO_WHOLE_LINE,
  // The client refuses a standard input that is closed or a directory
  // before it opens anything, and a read error ends it with status 1: as
  // first written, it connects first, its socket may take the closed
  // descriptor 0 as its own, and a read error ends it with status 0.
  VELTO_INPUT_CHECKED,
};

// Sets the process's edition; before velto_socket, on the application thread.
void velto_set_rules(enum velto_rules_edition edition);
enum velto_rules_edition velto_rules(void);
// "velto" or "classic", as --rules names them.
const char* velto_rules_name(enum velto_rules_edition edition);
// 1 where the process follows VELTO's rules at departure d, 0 where it
// follows the rules as first written. Any thread.
int velto_departs(enum velto_departure d);

#ifdef __cplusplus
}
#endif

#endif
