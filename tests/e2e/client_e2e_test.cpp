// tidewhisper-client against the real server and against peers that are not one.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "support/server_process.h"
#include "wire/wire_records.h"

namespace tw::e2e {
namespace {

// Runs the client binary as a child process and judges it by its exit status and its merged
// output. One test points it at a closed port or at a one-shot fake peer on a thread of this
// process, and looks for the matching message. The other starts the server, retries until a client
// run succeeds, then checks the printed lines and the layout of the recorded file.
struct RunResult {
  int status = -1;
  std::string output;  // stderr and stdout together
};

RunResult runClient(const std::string& arguments) {
  std::string command = std::string(TW_CLIENT_BINARY) + " " + arguments + " 2>&1";
  RunResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[512];
  while (std::fgets(buffer, sizeof(buffer), pipe)) result.output += buffer;
  int status = ::pclose(pipe);
  // A child that did not exit normally gives -1, which matches none of the statuses the tests
  // expect.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A peer on 127.0.0.1:`port` that accepts one connection, sends `greeting` and closes.
std::thread fakePeer(uint16_t port, std::string greeting) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // Successive cases bind the same port, and the side that closes first can leave its connection
  // in TIME_WAIT, which would make the next bind fail.
  int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::listen(listener, 1);
  // The socket already listens here, so a client started right after the return queues in the
  // backlog even before accept runs.
  return std::thread([listener, greeting] {
    int peer = ::accept(listener, nullptr, nullptr);
    if (!greeting.empty()) (void)!::send(peer, greeting.data(), greeting.size(), 0);
    ::close(peer);
    ::close(listener);
  });
}

TEST(Client, SaysClearlyWhatIsWrongWithThePeer) {
  struct Case {
    const char* name;
    std::string greeting;  // empty with `listening` false: nobody listens
    bool listening;
    const char* message;
  } cases[] = {
      {"refused", "", false, "cannot connect to 127.0.0.1:17790"},
      {"wrong banner", "SSH-2.0-OpenSSH_9.2p1", true, "unexpected banner"},
      {"closed before banner", "", true, "closed the connection before its banner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread peer;
    if (c.listening) peer = fakePeer(17790, c.greeting);
    RunResult result = runClient("127.0.0.1:17790 --system stream-off");
    // Destroying a thread that is still joinable would terminate the test program; the refused
    // case never started one.
    if (peer.joinable()) peer.join();
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
  }
  EXPECT_EQ(runClient("127.0.0.1:notaport").status, 2);
}

TEST(Client, ListensToTheServerAndWritesAWavFile) {
  ServerProcess server;
  server.start();
  const std::string wav = makeTempFolder("tw-client") + "/out.wav";
  RunResult result;
  for (int attempt = 0; attempt < 100; ++attempt) {  // the server may still be starting
    result = runClient(serverAddress() + " --listen 0.8 --output " + wav);
    if (result.status == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("banner \"Tidewhisper Win 1000\""), std::string::npos);
  EXPECT_NE(result.output.find("reply: event 10 (stream off)"), std::string::npos);
  EXPECT_NE(result.output.find("silent frames"), std::string::npos) << result.output;

  // Capture is stopped, so what arrived was silence: a header and whole 1024-byte frames.
  std::ifstream in(wav, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Stops the test on a short file, since the read at offset 40 below needs a whole header.
  ASSERT_GE(bytes.size(), 44u + 1024u);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ((bytes.size() - 44) % 1024, 0u);
  // Offset 40 holds the data length: a file of 3116 bytes has 3072 there, three frames.
  EXPECT_EQ(getU32(reinterpret_cast<const uint8_t*>(bytes.data()) + 40), bytes.size() - 44);
  EXPECT_EQ(server.terminate(), 0) << server.stderrText();
}

}  // namespace
}  // namespace tw::e2e
