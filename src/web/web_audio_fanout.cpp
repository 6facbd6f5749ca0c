/*
 * Carries captured PCM across threads through a ring, then holds finished messages for each
 * listener. takePcm moves only head_, while take and clear move only tail_. Each index is stored
 * with release and loaded by the other side with acquire, so bytes are copied before the index
 * exposes or frees them.
 */
#include "web/web_audio_fanout.h"

#include <algorithm>
#include <cstring>

namespace tw {

void WebAudioFanout::takePcm(const uint8_t* frames, uint32_t count) {
  const size_t bytes = static_cast<size_t>(count) * 4;
  const size_t head = head_.load(std::memory_order_relaxed);
  const size_t tail = tail_.load(std::memory_order_acquire);
  // One byte stays free so that a full ring is told from an empty one.
  const size_t room = (tail + kRingBytes - head - 1) % kRingBytes;
  // Room is rounded down to whole 4-byte sample frames: an empty ring offers 262140 of its 262143
  // free bytes. A pass is written whole or not at all.
  if (bytes > room - room % 4) {
    overruns_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const size_t first = std::min(bytes, kRingBytes - head);
  std::memcpy(ring_.data() + head, frames, first);
  // The wrapped remainder, zero bytes if none: with head 262140, a 12-byte pass puts 4 bytes at
  // the end and 8 here.
  std::memcpy(ring_.data(), frames + first, bytes - first);
  head_.store((head + bytes) % kRingBytes, std::memory_order_release);
}

void WebAudioFanout::take(std::vector<uint8_t>& out) {
  const size_t tail = tail_.load(std::memory_order_relaxed);
  const size_t head = head_.load(std::memory_order_acquire);
  const size_t bytes = (head + kRingBytes - tail) % kRingBytes;
  if (bytes == 0) return;
  const size_t first = std::min(bytes, kRingBytes - tail);
  out.insert(out.end(), ring_.data() + tail, ring_.data() + tail + first);
  out.insert(out.end(), ring_.data(), ring_.data() + (bytes - first));
  // Stores the head read above, not a fresh one, so bytes written meanwhile wait for the next
  // call.
  tail_.store(head, std::memory_order_release);
}

void WebAudioFanout::clear() {
  tail_.store(head_.load(std::memory_order_acquire), std::memory_order_release);
}

size_t ListenerQueue::push(std::vector<uint8_t> message, size_t audioBytes) {
  messages_.push_back({std::move(message), audioBytes});
  audioBytes_ += audioBytes;
  size_t dropped = 0;
  // The newest message stays even when it alone exceeds the bound.
  while (audioBytes_ > maxBytes_ && messages_.size() > 1) {
    audioBytes_ -= messages_.front().audioBytes;
    messages_.pop_front();
    ++dropped;
  }
  return dropped;
}

std::vector<uint8_t> ListenerQueue::pop() {
  // The queue must not be empty; callers check empty() first.
  Entry entry = std::move(messages_.front());
  messages_.pop_front();
  audioBytes_ -= entry.audioBytes;
  return std::move(entry.message);
}

std::vector<uint8_t> soundMessage(uint32_t sequence, const uint8_t* pcm, size_t bytes) {
  std::vector<uint8_t> message(kSoundHeaderBytes + bytes);
  for (size_t i = 0; i < kSoundHeaderBytes; ++i)
    message[i] = static_cast<uint8_t>(sequence >> (8 * i));
  if (bytes > 0) std::memcpy(message.data() + kSoundHeaderBytes, pcm, bytes);
  return message;
}

}  // namespace tw
