/* The rules of VELTO's handshake and stop-and-wait transfer, as the code
 * makes them: the client's velto_connect and velto_send loops, the server's
 * dispatcher and its SYN-ACK resend thread, over two FIFO channels that may
 * lose any datagram. Sleeps and receive waits are nondeterministic: a wait
 * may end empty when no reply is queued (see WAIT_ENDS_EMPTY).
 *
 * -DSYNACK_ACKS_DATA restores the old rule that took a repeated SYN-ACK whose
 * ack_num equals NoSeqLoc for the acknowledgement of data.
 *
 * The network may also misbehave as --net makes it: -DDUPLICATING lets it
 * send a datagram twice (MAXDUP times a run), -DREORDERING lets a datagram
 * fall behind the next one in its channel (MAXREORDER times a run). The
 * printf lines tell the story of a trail (spin -t): model/check shows the
 * reordering one.
 */

#define N 3          /* messages the client sends */
#define MAXLOSS 3    /* datagrams the network may lose in one run */
#define QSIZE 2
#define MAXDUP 2
#define MAXREORDER 1

/* When a receive wait may end empty. By default as soon as nothing is queued
 * for the waiting side, while the peer may still be working through earlier
 * datagrams: copies pile up, as they do when the server is slow. With
 * PATIENT_TIMERS only once the peer has also taken everything sent to it,
 * the 5 ms and 5 s timers being slower than a queue drains; the liveness
 * property is checked so, since eager timers can keep a queue full forever. */
#ifdef PATIENT_TIMERS
#define WAIT_ENDS_EMPTY (empty(s2c) && empty(c2s))
#else
#define WAIT_ENDS_EMPTY (empty(s2c) && nfull(c2s))
#endif

mtype = { SYN, SYNACK, ACK, DATA };
/* A datagram: kind, its number (seq_num of SYN and DATA, ack_num of SYNACK
 * and ACK) and, for DATA, which message it carries. */
chan c2s = [QSIZE] of { mtype, bit, byte };
chan s2c = [QSIZE] of { mtype, bit, byte };

byte losses = 0;
byte dups = 0;
byte reorders = 0;
byte srv_state = 6;     /* the server socket: 6 ACCEPTING, 3 SYN_RECEIVED, 4 ESTABLISHED */
bit srv_NoSeqDist = 0;  /* the server's expected data bit */
byte delivered = 0;   /* messages the server handed to the application */
bool client_done = false;

/* Loss, and a full queue, both drop the datagram: UDP does not block. */
inline send(ch, t, n, v) {
  atomic {
    if
    :: losses < MAXLOSS -> losses++
    :: nfull(ch) -> ch!t, n, v
    :: full(ch) -> skip
#ifdef DUPLICATING
    :: dups < MAXDUP && len(ch) + 2 <= QSIZE -> dups++; ch!t, n, v; ch!t, n, v
#endif
    fi
  }
}

active proctype Client() {
  bit NoSeqLoc = 0;
  bit NoSeqDist = 0;
  bool established = false;
  byte msg = 0;
  mtype t; bit n; byte v;

  send(c2s, SYN, 0, 0);
connect:  /* velto_connect: one reply per pass, or an empty wait */
  do
  :: s2c?t, n, v ->
     if
     :: t == SYNACK -> NoSeqDist = 0; send(c2s, ACK, 0, 0); established = true
     :: else -> skip                       /* not a SYN-ACK: next pass */
     fi
  :: WAIT_ENDS_EMPTY && established -> break   /* empty wait once ESTABLISHED: return */
  :: WAIT_ENDS_EMPTY && !established -> send(c2s, SYN, 0, 0)  /* doublon du SYN */
  od;

  do  /* velto_send, once per message */
  :: msg < N ->
     printf("client sends message %d as DATA seq_num %d\n", msg, NoSeqLoc);
     send(c2s, DATA, NoSeqLoc, msg);
     do
     :: s2c?t, n, v ->
        if
        :: t == ACK && n == NoSeqLoc ->                 /* the acknowledgement */
           printf("client takes ACK %d: message %d done\n", n, msg);
           break
#ifdef SYNACK_ACKS_DATA
        :: t == SYNACK && n == NoSeqLoc -> break        /* old rule */
        :: t == SYNACK && n != NoSeqLoc -> send(c2s, ACK, NoSeqDist, 0)
#else
        :: t == SYNACK -> send(c2s, ACK, NoSeqDist, 0)  /* connection ACK again */
#endif
        :: else -> skip                                 /* other replies ignored */
        fi
     :: WAIT_ENDS_EMPTY ->                                /* j'envoie un doublon */
        printf("client: no ACK in time, sends message %d again (seq_num %d)\n", msg, NoSeqLoc);
        send(c2s, DATA, NoSeqLoc, msg)
     od;
     NoSeqLoc = 1 - NoSeqLoc;
     msg++
  :: msg == N -> break
  od;
  /* velto_send returns only once its message is acknowledged. */
  assert(delivered == N);
  client_done = true
}

/* The SYN-ACK resend thread: one more SYN-ACK every 5 s while SYN_RECEIVED. */
proctype Resend() {
  do
  :: srv_state == 3 && nfull(s2c) -> send(s2c, SYNACK, srv_NoSeqDist, 0)
  :: srv_state == 4 -> break
  od
}

/* The reception thread running the dispatcher, one PDU at a time. */
active proctype Server() {
  mtype t; bit n; byte v;

  do
  :: c2s?t, n, v ->
     if
     :: t == SYN && srv_state == 6 ->                 /* row 1: process_syn_pdu */
        srv_state = 3; srv_NoSeqDist = n;
        send(s2c, SYNACK, srv_NoSeqDist, 0);
        run Resend()
     :: t == SYN && srv_state == 3 -> skip            /* row 2: doublon du SYN */
     :: t == ACK && srv_state == 3 -> srv_state = 4       /* row 3: connection established */
     :: t == DATA && srv_state == 4 && n == srv_NoSeqDist ->  /* row 4: new data */
        /* One step of the reception thread: the payload is queued before
         * the client can act on the ACK. */
        atomic {
          send(s2c, ACK, n, 0);
          printf("server delivers the DATA of message %d (seq_num %d) as message %d\n", v, n, delivered);
          assert(v == delivered);                 /* each message once, in order */
          delivered++;
          srv_NoSeqDist = 1 - srv_NoSeqDist
        }
     :: t == DATA && srv_state == 4 && n != srv_NoSeqDist ->  /* row 5: repeated data */
        printf("server: DATA of message %d (seq_num %d) is a repetition, ACK %d again\n", v, n, n);
        send(s2c, ACK, n, 0)
     :: else -> skip                              /* rows 6 and 7: nothing sent */
     fi
  :: client_done -> break
  od
}

#ifdef REORDERING
/* The network: the head of a channel holding two datagrams falls behind the
 * other, as when netem sends the later one at once. */
active proctype Network() {
  mtype t; bit n; byte v;
  do
  :: atomic { len(c2s) >= 2 && reorders < MAXREORDER ->
       c2s?t, n, v; c2s!t, n, v; reorders++;
       printf("network: %e seq_num %d (message %d) falls behind the next datagram\n", t, n, v) }
  :: atomic { len(s2c) >= 2 && reorders < MAXREORDER ->
       s2c?t, n, v; s2c!t, n, v; reorders++;
       printf("network: %e %d falls behind the next datagram\n", t, n) }
  :: client_done -> break
  od
}
#endif

ltl all_delivered { <> (delivered == N) }
