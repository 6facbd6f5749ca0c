#include "pcm_player.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <string>

#if defined(__SANITIZE_THREAD__)
// libpulse's main loop thread locks a mutex made on this thread; ThreadSanitizer, which cannot
// see libpulse's own ordering, takes the lock's first use for a race with its allocation.
extern "C" const char* __tsan_default_suppressions() {
  return "race:pa_mutex_lock\n";
}
#endif

namespace tw::client {

bool PcmPlayer::open(uint32_t rate, uint32_t channels, std::string& error) {
  close();
  // The reply's figures come from the network: refuse what the audio server cannot play rather
  // than hand it an invalid format.
  pa_sample_spec format{PA_SAMPLE_S16LE, rate ? rate : 44100,
                        static_cast<uint8_t>(channels ? channels : 2)};
  if (channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&format)) {
    error = "the server reports a format that cannot be played (" + std::to_string(rate) + " Hz, " +
            std::to_string(channels) + " channels)";
    return false;
  }
  // About 100 ms of buffering: enough to ride over network jitter, little enough to stay live.
  const auto target = static_cast<uint32_t>(pa_usec_to_bytes(100000, &format));
  pa_buffer_attr buffering{static_cast<uint32_t>(-1), target, static_cast<uint32_t>(-1),
                           static_cast<uint32_t>(-1), static_cast<uint32_t>(-1)};
  int code = 0;
  stream_ = pa_simple_new(nullptr, "tidewhisper-client", PA_STREAM_PLAYBACK, nullptr,
                          "Tidewhisper stream", &format, nullptr, &buffering, &code);
  if (stream_ == nullptr) error = pa_strerror(code);
  return stream_ != nullptr;
}

bool PcmPlayer::play(const uint8_t* data, size_t length) {
  int code = 0;
  return stream_ != nullptr && pa_simple_write(stream_, data, length, &code) == 0;
}

void PcmPlayer::close() {
  if (stream_ == nullptr) return;
  int code = 0;
  pa_simple_drain(stream_, &code);
  pa_simple_free(stream_);
  stream_ = nullptr;
}

}  // namespace tw::client
