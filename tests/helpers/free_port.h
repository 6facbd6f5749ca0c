#pragma once

#include <QHostAddress>
#include <QTcpServer>
#include <cstdint>

namespace tw::test {

// A loopback port that no one listens on now, for a test's own server: a fixed port would meet
// another test run on the same machine (another build tree, another CI run). The system picks
// it; between this look and the server's own listen only another process picking the same port
// could take it.
inline uint16_t freeLoopbackPort() {
  QTcpServer probe;
  if (!probe.listen(QHostAddress::LocalHost, 0)) return 0;
  return probe.serverPort();
}

}  // namespace tw::test
