// How the SYN-ACK resend thread is started: a thread of its own, detached,
// never joined. Apart from passive_open.cpp so that the dispatcher's fuzz
// target can link its own start, which runs the thread's passes in line.
#include <cerrno>
#include <system_error>
#include <thread>

#include "engine/engine.h"

namespace {

// The thread started last; nothing waits for it.
std::thread::id attente_ack_tid;

}  // namespace

int start_resend_thread(std::unique_ptr<arg_thread> block) {
  try {
    std::thread resend(attente_ack, block.get());
    attente_ack_tid = resend.get_id();
    resend.detach();
    block.release();  // the thread owns it now
    return 0;
  } catch (const std::system_error& e) {
    return e.code().value() != 0 ? e.code().value() : EAGAIN;
  }
}
