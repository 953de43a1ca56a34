// The generators of the loss simulation, one per send stream, each under a
// lock of its own (a stream is fed by one thread; the lock costs nothing).
#include "core/send_streams.h"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>

#include "core/datagram.h"
#include "core/reception.h"
#include "velto_rules.h"

namespace {

// Without --seed every run draws as with seed 1.
struct stream_generator {
  explicit stream_generator(send_stream s) : gen(stream_seed(1, s)) {}
  std::mutex lock;
  std::mt19937 gen;
};

struct stream_generators {
  stream_generator of[kSendStreams]{
      stream_generator(send_stream::data), stream_generator(send_stream::handshake),
      stream_generator(send_stream::answers), stream_generator(send_stream::resend)};
};

// Never destroyed: threads may still send while the process exits.
stream_generator& generator(send_stream s) {
  static stream_generators* const all = std::make_unique<stream_generators>().release();
  return all->of[static_cast<size_t>(s)];
}

// As first written: the platform's one generator for the whole process.
std::mutex platform_draw_lock;

}  // namespace

send_stream stream_of(start_mode mode, const char* datagram, int32_t size) {
  if (mode == SERVER) return on_reception_thread() ? send_stream::answers : send_stream::resend;
  if (size < kHeaderSize) return send_stream::handshake;
  const velto_header h = decode_header(datagram);
  return h.syn == 0 && h.ack == 0 ? send_stream::data : send_stream::handshake;
}

const char* stream_name(send_stream s) {
  switch (s) {
    case send_stream::data:
      return "data";
    case send_stream::handshake:
      return "handshake";
    case send_stream::answers:
      return "answers";
    case send_stream::resend:
      return "resend";
  }
  return "data";
}

unsigned stream_seed(unsigned seed, send_stream s) {
  std::seed_seq seq{seed, static_cast<unsigned>(s)};
  unsigned out = 0;
  seq.generate(&out, &out + 1);
  return out;
}

void loss_seed(unsigned seed) {
  {
    std::lock_guard guard(platform_draw_lock);
    std::srand(seed);
  }
  for (int s = 0; s < kSendStreams; ++s) {
    stream_generator& g = generator(static_cast<send_stream>(s));
    std::lock_guard guard(g.lock);
    g.gen.seed(stream_seed(seed, static_cast<send_stream>(s)));
  }
}

bool loss_drops(send_stream s, uint16_t rate) {
  const auto threshold =
      static_cast<uint32_t>(std::lround(static_cast<double>(rate) / 100.0 * 2147483647.0));
  if (!velto_departs(VELTO_LOSS_BY_STREAM)) {
    std::lock_guard guard(platform_draw_lock);
    return static_cast<uint32_t>(std::rand()) <= threshold;
  }
  stream_generator& g = generator(s);
  uint32_t draw = 0;
  {
    std::lock_guard guard(g.lock);
    draw = g.gen() >> 1;  // 0 to 2147483647, as the platform's rand() draws
  }
  // At rate 0 nothing is dropped, not even on a draw of exactly 0.
  return rate != 0 && draw <= threshold;
}
