#include "link/connection_writer.h"

#include "platform/sockets.h"

namespace tw {

void ConnectionWriter::attach(int socket, const void* first, size_t length) {
  std::lock_guard<std::mutex> handle(handleLock_);
  std::lock_guard<std::mutex> write(writeLock_);
  state_.clientSocket = socket;
  sendLocked(socket, first, length);
}

void ConnectionWriter::sendRecord(const void* data, size_t length) {
  std::lock_guard<std::mutex> write(writeLock_);
  int socket = state_.clientSocket.load();
  if (socket != kNoSocket) sendLocked(socket, data, length);
}

void ConnectionWriter::sendLocked(int socket, const void* data, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  // A blocking send hands over the whole record unless a signal interrupts it; finish the rest
  // so that a record is never cut short and the client's stream stays in step.
  size_t sent = 0;
  while (sent < length) {
    long n = sendOn(socket, bytes + sent, length - sent);
    if (n < 0 && socketInterrupted(lastSocketError())) continue;
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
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
  std::lock_guard<std::mutex> write(writeLock_);
  closeSocket(socket);
  state_.clientSocket = kNoSocket;
}

}  // namespace tw
