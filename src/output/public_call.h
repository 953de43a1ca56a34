// The end of a public call: what its thread printed is in standard output's
// stream before the call returns, so a caller that prints on stdout itself
// gets its lines and VELTO's in call order. Only the outermost call on a
// thread hands its text over: a call the library makes to itself, and the
// library's own threads, keep their text until they wait, as the writer does.
// Used within the library only.
#ifndef VELTO_OUTPUT_PUBLIC_CALL_H
#define VELTO_OUTPUT_PUBLIC_CALL_H

#include <cerrno>

#include "velto_writer.h"

namespace output {

// Returns once every text handed over so far is in the stream: waits for the
// writing turn if another thread holds it, then writes what is left. Defined
// in writer.cpp.
void wait_for_hand_overs();

// Calls of the library on this thread that have not returned yet.
inline int& calls_under_way() {
  thread_local int depth = 0;
  return depth;
}

}  // namespace output

// Opens each public call that prints.
class PublicCall {
 public:
  PublicCall() noexcept { ++output::calls_under_way(); }
  ~PublicCall();
  PublicCall(const PublicCall&) = delete;
  PublicCall& operator=(const PublicCall&) = delete;
};

// Held for the whole life of a thread that the library starts: every call it
// makes is an inner one.
using LibraryThread = PublicCall;

inline PublicCall::~PublicCall() {
  if (--output::calls_under_way() != 0) return;
  // The call's errno is what it says to its caller, whatever writing does.
  const int call_errno = errno;
  velto_flush();
  // velto_flush leaves the text in the outbox when another thread is writing;
  // that thread writes it later, after whatever the caller prints next.
  output::wait_for_hand_overs();
  errno = call_errno;
}

#endif
