#include "link/connection_writer.h"

#include <cstring>

#include "platform/debug_log.h"
#include "platform/sockets.h"

namespace tw {
namespace {

// Audio frames may be dropped for a slow client; the banner and the replies may not.
bool isAudioFrame(const uint8_t* data, size_t length) {
  return length == kFrameSize && getU32(data) == kFrameMarker;
}

// One send that never waits; the bytes the socket took, 0 when it has no room, -1 when the
// connection is broken.
long sendWithoutWaiting(int socket, const uint8_t* data, size_t length) {
  for (;;) {
    long n = sendNow(socket, data, length);
    if (n >= 0) return n;
    const int error = lastSocketError();
    if (socketInterrupted(error)) continue;
    if (socketWouldBlock(error)) return 0;
    return -1;
  }
}

}  // namespace

void ConnectionWriter::setWritableWatch(WritableWatch* watch) {
  // The watch takes its loop's lock, which is never taken under the write lock.
  if (watch != nullptr) watch->setDrain([this] { return drain(); });
  std::lock_guard<std::mutex> write(writeLock_);
  watch_ = watch;
}

void ConnectionWriter::attach(int socket, const void* first, size_t length) {
  std::lock_guard<std::mutex> handle(handleLock_);
  std::lock_guard<std::mutex> write(writeLock_);
  clearQueueLocked();
  dropped_ = 0;
  (void)setSocketOption(socket, SocketOption::kSendBuffer, kSendBufferBytes);
  state_.clientSocket = socket;
  sendLocked(socket, static_cast<const uint8_t*>(first), length);
}

void ConnectionWriter::sendRecord(const void* data, size_t length) {
  std::lock_guard<std::mutex> write(writeLock_);
  int socket = state_.clientSocket.load();
  if (socket != kNoSocket) sendLocked(socket, static_cast<const uint8_t*>(data), length);
}

void ConnectionWriter::sendLocked(int socket, const uint8_t* data, size_t length) {
  // Behind what waits, in order; whatever the socket does not take now waits too.
  if (queued_ > 0 && !flushLocked(socket)) return;
  size_t sent = 0;
  if (queued_ == 0) {
    long n = sendWithoutWaiting(socket, data, length);
    if (n < 0) return;  // broken: the reading thread ends the connection
    sent = static_cast<size_t>(n);
    if (sent == length) return;
  }
  queueLocked(socket, data, length, sent);
}

bool ConnectionWriter::drain() {
  std::lock_guard<std::mutex> write(writeLock_);
  int socket = state_.clientSocket.load();
  if (socket == kNoSocket) {
    clearQueueLocked();
    return false;
  }
  flushLocked(socket);
  return queued_ > 0;
}

bool ConnectionWriter::flushLocked(int socket) {
  while (queued_ > 0) {
    Slot& slot = slots_[order_[0]];
    long n = sendWithoutWaiting(socket, slot.bytes.data() + slot.sent, slot.length - slot.sent);
    if (n < 0) {
      clearQueueLocked();
      return false;
    }
    slot.sent += static_cast<size_t>(n);
    if (slot.sent < slot.length) return true;  // no more room now
    popFrontLocked();
  }
  return true;
}

void ConnectionWriter::queueLocked(int socket, const uint8_t* data, size_t length, size_t sent) {
  const bool audio = isAudioFrame(data, length);
  if (length > kFrameSize) return;  // no record is larger than a frame
  if (audio && queuedFrames_ >= kQueuedFrames) dropOldestFrameLocked();
  if (queued_ == kSlots && !dropOldestFrameLocked()) {
    // Nothing left to drop: replies that the client has not read for a long while. Rather than
    // lose one and leave it out of step, the connection ends (the reading thread sees it).
    debugOutput("Client reads nothing: connection ended\n");
    shutdownSocket(socket);
    return;
  }
  size_t free = 0;
  while (free < kSlots && slots_[free].used) ++free;
  if (free == kSlots) return;
  Slot& slot = slots_[free];
  std::memcpy(slot.bytes.data(), data, length);
  slot.length = length;
  slot.sent = sent;
  slot.audio = audio;
  slot.used = true;
  order_[queued_++] = static_cast<uint8_t>(free);
  if (audio) ++queuedFrames_;
  // The loop drains the rest as soon as the socket has room.
  if (queued_ == 1 && watch_ != nullptr) watch_->watch(socket);
}

bool ConnectionWriter::dropOldestFrameLocked() {
  for (size_t i = 0; i < queued_; ++i) {
    Slot& slot = slots_[order_[i]];
    if (!slot.audio || slot.sent != 0) continue;  // begun: it must be finished
    slot.used = false;
    std::memmove(order_.data() + i, order_.data() + i + 1, queued_ - i - 1);
    --queued_;
    --queuedFrames_;
    ++dropped_;
    return true;
  }
  return false;
}

void ConnectionWriter::popFrontLocked() {
  Slot& slot = slots_[order_[0]];
  slot.used = false;
  if (slot.audio) --queuedFrames_;
  std::memmove(order_.data(), order_.data() + 1, queued_ - 1);
  --queued_;
}

void ConnectionWriter::clearQueueLocked() {
  for (auto& slot : slots_) slot.used = false;
  queued_ = 0;
  queuedFrames_ = 0;
}

size_t ConnectionWriter::queuedRecords() {
  std::lock_guard<std::mutex> write(writeLock_);
  return queued_;
}

size_t ConnectionWriter::queuedFrames() {
  std::lock_guard<std::mutex> write(writeLock_);
  return queuedFrames_;
}

uint64_t ConnectionWriter::droppedFrames() {
  std::lock_guard<std::mutex> write(writeLock_);
  return dropped_;
}

void ConnectionWriter::shutdown() {
  std::lock_guard<std::mutex> handle(handleLock_);
  int socket = state_.clientSocket.load();
  if (socket != kNoSocket) shutdownSocket(socket);
}

void ConnectionWriter::close() {
  std::lock_guard<std::mutex> handle(handleLock_);
  int socket = state_.clientSocket.load();
  if (socket == kNoSocket) return;
  shutdownSocket(socket);
  uint64_t dropped = 0;
  {
    std::lock_guard<std::mutex> write(writeLock_);
    state_.clientSocket = kNoSocket;
    clearQueueLocked();
    dropped = dropped_;
  }
  // No writer sends on it from here on; once the watch's loop has let go of it too, it is
  // closed (attach() waits for that, so its number is not reused before).
  if (watch_ != nullptr) watch_->unwatch();
  closeSocket(socket);
  if (dropped > 0)
    debugPrintf("Slow client: %llu audio frames dropped\n",
                static_cast<unsigned long long>(dropped));
}

}  // namespace tw
