// Who may connect, against the real server in its namespace: HTTP requests on the client port,
// sources outside the host's networks, new clients with no way to ask, the list's commands, a
// device whose MAC changed, and the consent prompt as a desktop notification (a mocked
// notification service on a private session bus).

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include "support/client_helpers.h"
#include "support/server_process.h"

namespace tw::e2e {
namespace {

using namespace std::chrono_literals;
using client::ClientConnection;

int shell(const std::string& command) {
  return std::system(command.c_str());
}

// A connection from `space`; `banner` tells whether the banner arrived.
ClientConnection connectFrom(const std::string& space, bool& banner) {
  ClientConnection c;
  banner = false;
  inNamespace(space, [&] {
    std::string error;
    for (int i = 0; i < 200; ++i) {
      if (c.connect(serverAddress(), client::kDefaultPort, error)) break;
      std::this_thread::sleep_for(20ms);
    }
    if (c.fd() < 0) {
      ADD_FAILURE() << "cannot connect: " << error;
      return;
    }
    banner = c.readBanner(error, 3000);
  });
  return c;
}

// Whether a stream-off record is answered (its reply comes whether or not audio runs).
bool answersStreamOff(ClientConnection& c) {
  if (!c.sendSystem(kStreamOff)) return false;
  Received got = awaitReplies(c, 1);
  return got.replies == 1 && got.replyList[0].event == kStreamStopped;
}

// The test's server: headless, no display, and no notification service unless one is given.
std::unique_ptr<ServerProcess> startServer(std::vector<std::string> trusted,
                                           bool notifications = false) {
  std::map<std::string, std::string> environment;
  if (!notifications) environment["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
  auto server = std::make_unique<ServerProcess>(std::vector<std::string>{"--headless"},
                                                std::move(environment));
  server->setTrusted(std::move(trusted));
  server->start();
  return server;
}

class AccessTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server) {
      EXPECT_EQ(server->terminate(), 0) << server->stderrText();
    }
  }
  std::unique_ptr<ServerProcess> server;
};

// An HTTP request whose body holds whole records in step with the 12-byte records: the body's
// stream switch would be answered if the connection were read as records.
TEST_F(AccessTest, HttpRequestsAreClosedBeforeAnyRecordIsCarriedOut) {
  server = startServer(trustedRanges());
  {
    bool banner = false;
    ClientConnection plain = connectFrom("", banner);
    ASSERT_TRUE(banner);
    ASSERT_TRUE(answersStreamOff(plain)) << "the record itself is answered";
  }
  const size_t linesBefore = server->stderrCount("HTTP request from");
  const char* const methods[] = {"POST", "GET", "OPTIONS", "CONNECT", "PUT"};
  for (const char* method : methods) {
    SCOPED_TRACE(method);
    uint8_t record[kCommandSize];
    ControlCommand off;
    off.type = kSystem;
    off.args[0] = kStreamOff;
    off.encode(record);
    std::string body;
    for (int i = 0; i < 4; ++i) body.append(reinterpret_cast<const char*>(record), sizeof(record));
    std::string head =
        std::string(method) + " / HTTP/1.1\r\nHost: 10.77.0.1:17769\r\n" +
        "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nX-Pad: ";
    while ((head.size() + 4) % kCommandSize != 0) head += "x";
    head += "\r\n\r\n";
    bool banner = false;
    ClientConnection c = connectFrom("", banner);
    ASSERT_TRUE(banner);
    // One write, as a browser sends a small request: the server may close as soon as it has
    // seen the request line.
    std::string request = head + body;
    ASSERT_TRUE(c.sendBytes(request.data(), request.size()));
    Received got = receiveFor(c, 10s);  // until the server closes it
    EXPECT_EQ(got.replies, 0) << "no record of the body is carried out";
    EXPECT_TRUE(got.closed);
  }
  // One line each; lines that repeat within a second are counted and written as one count line
  // once the second is over.
  const size_t expected = linesBefore + std::size(methods);
  for (int i = 0; i < 100 && server->stderrCount("HTTP request from") < expected; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server->stderrCount("HTTP request from"), expected) << server->stderrText();
}

// Another protocol spoken to the client port from `space` (the test's own namespace when empty):
// a real TLS handshake or an SSH identification line. True when the server closed it.
bool foreignProtocolClosed(const std::string& space, const std::string& kind) {
  const std::string prefix = space.empty() ? "" : "ip netns exec " + space + " ";
  return shell(prefix + "/usr/bin/python3 " + TW_FOREIGN_PROTOCOL + " " + serverAddress() + " " +
               std::to_string(client::kDefaultPort) + " " + kind) == 0;
}

// A trusted address that speaks TLS (a page's fetch('https://PC:17769/')) or SSH: closed as soon
// as the record type's place shows it is no record, with one line, and nothing carried out.
TEST_F(AccessTest, ForeignProtocolsFromATrustedAddressAreClosedUnread) {
  server = startServer(trustedRanges());
  struct Case {
    const char* kind;
    std::string space;
    std::string line;
  } cases[] = {
      {"tls", "", "TLS handshake from 10.77.0.1 on the client port: closed"},
      {"ssh", "", "SSH banner from 10.77.0.1 on the client port: closed"},
      {"tls", env("TW_E2E_PEER_NS"), "TLS handshake from 10.77.0.2 on the client port: closed"},
      {"ssh", env("TW_E2E_PEER_NS"), "SSH banner from 10.77.0.2 on the client port: closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_TRUE(foreignProtocolClosed(c.space, c.kind)) << server->stderrText();
    EXPECT_TRUE(server->waitForStderr(c.line, 3s)) << server->stderrText();
    EXPECT_EQ(server->stderrLinesWritten(c.line), 1u) << server->stderrText();
  }
  EXPECT_EQ(server->stderrCount("SendInput error"), 0u) << "no record of theirs was carried out\n"
                                                        << server->stderrText();
  bool banner = false;
  ClientConnection handheld = connectFrom("", banner);
  ASSERT_TRUE(banner);
  EXPECT_TRUE(answersStreamOff(handheld)) << "the client slot is free again";
}

// Where no one can be asked, another protocol is closed with its line, and not told how to be
// trusted.
TEST_F(AccessTest, ForeignProtocolsWithNoWayToAskAreNotToldHowToBeTrusted) {
  server = startServer({});
  for (const char* kind : {"tls", "ssh"}) {
    SCOPED_TRACE(kind);
    const std::string line = std::string(kind[0] == 't' ? "TLS handshake" : "SSH banner") +
                             " from 10.77.0.1 on the client port: closed";
    EXPECT_TRUE(foreignProtocolClosed("", kind)) << server->stderrText();
    EXPECT_TRUE(server->waitForStderr(line, 3s)) << server->stderrText();
  }
  EXPECT_EQ(server->stderrCount("no one can be asked"), 0u) << server->stderrText();
}

TEST_F(AccessTest, ClientFromOutsideTheHostsNetworksGetsNoBanner) {
  if (env("TW_E2E_FAR_NS").empty()) GTEST_SKIP() << "needs the far namespace";
  server = startServer({env("TW_E2E_PEER_RANGE")});
  bool banner = true;
  ClientConnection far = connectFrom(env("TW_E2E_FAR_NS"), banner);
  EXPECT_FALSE(banner) << "closed before the banner";
  EXPECT_TRUE(server->waitForStderr("refused: not on this host's networks", 3s))
      << server->stderrText();
  // Refusals in a burst leave one line a second at most.
  for (int i = 0; i < 5; ++i) (void)connectFrom(env("TW_E2E_FAR_NS"), banner);
  EXPECT_LE(server->stderrLinesWritten("refused: not on this host's networks"), 3u);

  // A trusted range widens where clients may come from.
  ASSERT_EQ(server->runCommand({"--trust", env("TW_E2E_FAR_RANGE")}), 0);
  ClientConnection trusted = connectFrom(env("TW_E2E_FAR_NS"), banner);
  ASSERT_TRUE(banner);
  EXPECT_TRUE(answersStreamOff(trusted));
}

TEST_F(AccessTest, UnknownClientWithNoWayToAskGetsItsBannerOnlyUntilTrusted) {
  server = startServer({});
  bool banner = false;
  {
    ClientConnection c = connectFrom("", banner);
    ASSERT_TRUE(banner) << "the banner goes out as for every client";
    c.sendSystem(kStreamOff);
    Received got = receiveFor(c, 10s);  // until the server closes it
    EXPECT_EQ(got.replies, 0);
    EXPECT_TRUE(got.closed);
    std::string text = server->stderrText();
    EXPECT_NE(text.find("--trust 10.77.0.1"), std::string::npos) << text;
    EXPECT_NE(text.find("--pair"), std::string::npos) << text;
  }

  ASSERT_EQ(server->runCommand({"--trust", "10.77.0.1", "--name", "Test handheld"}), 0);
  ClientConnection c = connectFrom("", banner);
  ASSERT_TRUE(banner);
  EXPECT_TRUE(answersStreamOff(c)) << server->stderrText();
  std::string list;
  ASSERT_EQ(server->runCommand({"--clients"}, &list), 0);
  EXPECT_NE(list.find("10.77.0.1"), std::string::npos) << list;
  EXPECT_NE(list.find("Test handheld"), std::string::npos) << list;
  EXPECT_EQ(list.find("last seen never"), std::string::npos) << list;

  // Forgotten while connected: disconnected at its next record.
  ASSERT_EQ(server->runCommand({"--forget", "10.77.0.1"}), 0);
  c.sendSystem(kStreamOff);
  Received got = receiveFor(c, 10s);  // until the server closes it
  EXPECT_EQ(got.replies, 0);
  EXPECT_TRUE(got.closed);
  EXPECT_TRUE(server->waitForStderr("is no longer trusted", 2s));

  // Pairing trusts the next new client, once.
  ASSERT_EQ(server->runCommand({"--pair", "60"}), 0);
  ClientConnection paired = connectFrom("", banner);
  ASSERT_TRUE(banner);
  EXPECT_TRUE(answersStreamOff(paired));
  ASSERT_EQ(server->runCommand({"--clients"}, &list), 0);
  EXPECT_NE(list.find("10.77.0.1"), std::string::npos) << list;
  EXPECT_EQ(list.find("Pairing open"), std::string::npos) << list;
}

// Names keep to one line, from --name as from a browser, and --forget takes a browser's id or
// name as well as an address.
// --trust's --allow: the rights given, every right without it (an entry already there keeps
// its own), and a list with a word that is not a right refused with nothing written.
TEST_F(AccessTest, TrustAllowSetsTheRightsAndRefusesWordsThatAreNone) {
  ServerProcess commands;
  const struct {
    std::vector<std::string> args;
    int status;
    const char* entry;  // the entry's line in --clients holds this; null: no line for it
    const char* lineHolds;
  } steps[] = {
      {{"--trust", "10.77.0.5", "--allow", "listen"}, 0, "10.77.0.5  ", "  may listen  added"},
      {{"--trust", "10.77.0.5", "--name", "Phone"}, 0, "10.77.0.5  ", "\"Phone\"  may listen  "},
      {{"--trust", "10.77.0.5", "--allow", "power,listen"}, 0, "10.77.0.5  ", "may listen,power"},
      {{"--trust", "10.77.0.5", "--allow", "listen,input,media,power"},
       0,
       "10.77.0.5  ",
       "\"Phone\"  added"},
      {{"--trust", "10.77.0.6"}, 0, "10.77.0.6  ", "(first visit)  added"},
      {{"--trust", "10.77.0.0/24", "--name", "Lab", "--allow", "media, power"},
       0,
       "10.77.0.0/24  ",
       "\"Lab\"  may media,power  added"},
      {{"--trust", "10.77.0.7", "--allow", "listen,camera"}, 2, nullptr, nullptr},
      {{"--trust", "10.77.0.7", "--allow", ""}, 2, nullptr, nullptr},
      {{"--trust", "10.77.0.7", "--allow"}, 2, nullptr, nullptr},
      {{"--trust", "10.77.0.7", "--allow", "listen", "--allow", "input"}, 2, nullptr, nullptr},
      {{"--trust", "10.77.0.7", "--rights", "listen"}, 2, nullptr, nullptr},
  };
  for (const auto& step : steps) {
    std::string shown;
    for (const std::string& a : step.args) shown += " " + a;
    SCOPED_TRACE(shown);
    EXPECT_EQ(commands.runCommand(step.args), step.status);
    std::string list;
    ASSERT_EQ(commands.runCommand({"--clients"}, &list), 0);
    if (step.entry == nullptr) {
      EXPECT_EQ(list.find("10.77.0.7"), std::string::npos) << "nothing written\n" << list;
      continue;
    }
    std::istringstream lines(list);
    std::string line;
    bool found = false;
    while (std::getline(lines, line))
      if (line.rfind(step.entry, 0) == 0) {
        found = true;
        EXPECT_NE(line.find(step.lineHolds), std::string::npos) << line;
      }
    EXPECT_TRUE(found) << list;
  }
}

TEST_F(AccessTest, NamesAreOneLineAndForgetTakesABrowsersIdOrName) {
  server = startServer({});
  ASSERT_EQ(server->runCommand({"--trust", "10.77.0.5", "--name", "Phone\nLaptop"}), 0);
  const std::string listFile = server->configFolder() + "/tidewhisper/clients";
  const auto addBrowser = [&] {
    std::ofstream(listFile, std::ios::app)
        << "\n[web-0123456789abcdef]\nkind=web\nname=Kitchen tablet\nkey=" << std::string(64, 'a')
        << "\n";
  };
  addBrowser();
  std::string list;
  ASSERT_EQ(server->runCommand({"--clients"}, &list), 0);
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 2) << list;
  EXPECT_NE(list.find("\"Phone Laptop\""), std::string::npos) << list;
  EXPECT_NE(list.find("web-0123456789abcdef"), std::string::npos) << list;

  for (const char* which : {"0123456789abcdef", "Kitchen tablet"}) {
    SCOPED_TRACE(which);
    ASSERT_EQ(server->runCommand({"--forget", which}), 0);
    ASSERT_EQ(server->runCommand({"--clients"}, &list), 0);
    EXPECT_EQ(list.find("web-0123456789abcdef"), std::string::npos) << list;
    EXPECT_NE(list.find("10.77.0.5"), std::string::npos) << list;
    addBrowser();
  }
  ASSERT_EQ(server->runCommand({"--forget", "Phone Laptop"}), 0);
  ASSERT_EQ(server->runCommand({"--clients"}, &list), 0);
  EXPECT_EQ(list.find("10.77.0.5"), std::string::npos) << list;
}

// --name renames an existing entry (a handheld by its address, a browser by its name or id) and
// --trust with --name on an entry that exists renames it too; nothing else about it changes.
TEST_F(AccessTest, NameRenamesAnExistingEntry) {
  server = startServer({});
  ASSERT_EQ(server->runCommand({"--trust", "10.77.0.5", "--name", "Phone"}), 0);
  const std::string listFile = server->configFolder() + "/tidewhisper/clients";
  std::ofstream(listFile, std::ios::app)
      << "\n[web-0123456789abcdef]\nkind=web\nname=iPhone\nadded=1700000000\nkey="
      << std::string(64, 'a') << "\n";
  std::string before;
  ASSERT_EQ(server->runCommand({"--clients"}, &before), 0);
  struct Rename {
    std::vector<std::string> command;
    const char* shown;
  };
  const Rename renames[] = {
      {{"--name", "10.77.0.5", "Kitchen\ntablet"},
       "10.77.0.5  mac (first visit)  \"Kitchen tablet\""},
      {{"--trust", "10.77.0.5", "--name", "Hall tablet"},
       "10.77.0.5  mac (first visit)  \"Hall tablet\""},
      {{"--name", "iPhone", "Anna's iPhone"}, "web-0123456789abcdef  (web)  \"Anna's iPhone\""},
      {{"--name", "0123456789abcdef", "Bob's iPhone"},
       "web-0123456789abcdef  (web)  \"Bob's iPhone\""},
  };
  for (const Rename& r : renames) {
    SCOPED_TRACE(r.shown);
    ASSERT_EQ(server->runCommand(r.command), 0);
    std::string list;
    ASSERT_EQ(server->runCommand({"--clients"}, &list), 0);
    EXPECT_NE(list.find(r.shown), std::string::npos) << list;
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 2) << "renamed, not added: " << list;
  }
  // What is not on the list, or names two entries, is not renamed.
  EXPECT_EQ(server->runCommand({"--name", "10.77.0.6", "Nobody"}), 1);
  ASSERT_EQ(server->runCommand({"--trust", "10.77.0.7", "--name", "Bob's iPhone"}), 0);
  EXPECT_EQ(server->runCommand({"--name", "Bob's iPhone", "Twin"}), 2);
  EXPECT_EQ(server->runCommand({"--name", "10.77.0.5"}), 2) << "a name is wanted";
}

std::string peerMac() {
  std::string path = "/tmp/tw-access-mac-" + std::to_string(::getpid());
  shell("ip -n " + env("TW_E2E_PEER_NS") +
        " -o link show veth-b | grep -o 'link/ether [0-9a-f:]*'" + " | cut -d' ' -f2 > " + path);
  std::ifstream in(path);
  std::string mac;
  in >> mac;
  ::unlink(path.c_str());
  return mac;
}

// Makes the peer look like another device at the same address, or the same device elsewhere:
// a new MAC or address, and neighbour tables that learn it afresh.
void changePeer(const std::string& what) {
  std::string peer = env("TW_E2E_PEER_NS");
  ASSERT_EQ(shell("ip -n " + peer + " " + what), 0) << what;
  shell("ip -n " + peer + " neigh flush dev veth-b");
  shell("ip -n " + env("TW_E2E_NS") + " neigh flush dev veth-a");
}

TEST_F(AccessTest, TrustedAddressWithAnotherMacIsNewAndKnownMacIsFollowed) {
  const std::string peer = env("TW_E2E_PEER_NS");
  server = startServer({});
  ASSERT_EQ(server->runCommand({"--trust", "10.77.0.2"}), 0);
  const std::string mac = peerMac();
  ASSERT_FALSE(mac.empty());
  bool banner = false;
  {
    ClientConnection c = connectFrom(peer, banner);
    ASSERT_TRUE(banner);
    EXPECT_TRUE(answersStreamOff(c)) << "trusted from the command line, without a MAC";
  }
  std::string list;
  ASSERT_EQ(server->runCommand({"--clients"}, &list), 0);
  EXPECT_NE(list.find("10.77.0.2  mac " + mac), std::string::npos) << "first visit's MAC\n" << list;

  changePeer("link set veth-b address 02:00:5e:10:77:99");
  {
    ClientConnection c = connectFrom(peer, banner);
    ASSERT_TRUE(banner);
    c.sendSystem(kStreamOff);
    Received got = receiveFor(c, 10s);  // until the server closes it
    EXPECT_EQ(got.replies, 0) << "another device at a trusted address is new";
    EXPECT_TRUE(got.closed);
  }

  // The recorded MAC at a new address: the same device after a new lease.
  changePeer("link set veth-b address " + mac);
  // (The first address's removal takes the others of its network with it: remove it first.)
  changePeer("addr del 10.77.0.2/24 dev veth-b");
  changePeer("addr add 10.77.0.3/24 dev veth-b");
  {
    ClientConnection c = connectFrom(peer, banner);
    ASSERT_TRUE(banner);
    EXPECT_TRUE(answersStreamOff(c)) << server->stderrText();
  }
  ASSERT_EQ(server->runCommand({"--clients"}, &list), 0);
  EXPECT_NE(list.find("10.77.0.3  mac " + mac), std::string::npos) << list;
  EXPECT_EQ(list.find("10.77.0.2"), std::string::npos) << list;
  changePeer("addr del 10.77.0.3/24 dev veth-b");
  changePeer("addr add 10.77.0.2/24 dev veth-b");
}

// Device A's new lease is an address that device B's stale entry still holds: A is served there
// at once, under its own name and MAC, and the two entries stay apart.
TEST_F(AccessTest, AMacFollowedOntoAStaleEntrysAddressKeepsBothEntries) {
  const std::string peer = env("TW_E2E_PEER_NS");
  server = startServer({});
  const std::string macA = peerMac();
  const std::string macB = "02:00:5e:10:77:bb";
  ASSERT_FALSE(macA.empty());
  ASSERT_EQ(server->runCommand({"--trust", "10.77.0.2", "--name", "Handheld A"}), 0);
  bool banner = false;
  {
    ClientConnection c = connectFrom(peer, banner);
    ASSERT_TRUE(banner);
    EXPECT_TRUE(answersStreamOff(c)) << "A's first visit records its MAC";
  }
  // Device B at 10.77.0.3, trusted, seen once.
  changePeer("link set veth-b address " + macB);
  // (The first address's removal takes the others of its network with it: remove it first.)
  changePeer("addr del 10.77.0.2/24 dev veth-b");
  changePeer("addr add 10.77.0.3/24 dev veth-b");
  ASSERT_EQ(server->runCommand({"--trust", "10.77.0.3", "--name", "Device B"}), 0);
  {
    ClientConnection c = connectFrom(peer, banner);
    ASSERT_TRUE(banner);
    EXPECT_TRUE(answersStreamOff(c)) << "B's first visit records its MAC";
  }
  // A comes back with B's old address.
  changePeer("link set veth-b address " + macA);
  {
    ClientConnection c = connectFrom(peer, banner);
    ASSERT_TRUE(banner);
    EXPECT_TRUE(answersStreamOff(c)) << "A served at its new address\n" << server->stderrText();
  }
  std::string list;
  ASSERT_EQ(server->runCommand({"--clients"}, &list), 0);
  EXPECT_NE(list.find("10.77.0.3  mac " + macA + "  \"Handheld A\""), std::string::npos) << list;
  EXPECT_NE(list.find("mac " + macB + "  \"Device B\""), std::string::npos) << list;
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 2) << list;
  changePeer("addr del 10.77.0.3/24 dev veth-b");
  changePeer("addr add 10.77.0.2/24 dev veth-b");
}

// --- The prompt as a desktop notification ------------------------------------------------------

size_t notifyCalls(const std::string& method) {
  std::ifstream in(env("TW_NOTIFY_LOG"));
  std::string line;
  size_t count = 0;
  while (std::getline(in, line))
    if (line.find(" " + method + " ") != std::string::npos) ++count;
  return count;
}

std::string notifyLog() {
  std::ifstream in(env("TW_NOTIFY_LOG"));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool waitForNotify(size_t count, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (notifyCalls("Notify") < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Answers notification `id` as a notification server does: the action, then the close.
void answerNotification(size_t id, const std::string& key) {
  std::string call =
      "gdbus call --session -d org.freedesktop.Notifications -o /org/freedesktop/Notifications "
      "-m org.freedesktop.DBus.Mock.EmitSignal org.freedesktop.Notifications ";
  EXPECT_EQ(shell(call + "ActionInvoked us \"[<uint32 " + std::to_string(id) + ">, <'" + key +
                  "'>]\" >/dev/null"),
            0);
  EXPECT_EQ(shell(call + "NotificationClosed uu \"[<uint32 " + std::to_string(id) +
                  ">, <uint32 2>]\" >/dev/null"),
            0);
}

class NotificationPromptTest : public AccessTest {
 protected:
  void SetUp() override {
    if (env("TW_NOTIFY_LOG").empty()) GTEST_SKIP() << "needs notification_mock.sh";
    server = startServer({}, true);
  }

  // Connects a new client from the test's namespace, sends a stream switch while it waits,
  // and answers its notification with `key`. Returns the client.
  ClientConnection askAndAnswer(const std::string& key, bool& served) {
    size_t shown = notifyCalls("Notify");
    bool banner = false;
    ClientConnection c = connectFrom("", banner);
    EXPECT_TRUE(banner);
    EXPECT_TRUE(waitForNotify(shown + 1, 5s)) << server->stderrText();
    EXPECT_NE(notifyLog().find("A device at 10.77.0.1 asks to use this PC. Allow lets it hear "
                               "what this PC plays, and control its pointer, keyboard and power."),
              std::string::npos)
        << notifyLog();
    // Held while it waits: dropped input, the stream switch kept.
    ControlCommand key0;
    key0.type = kKey;
    c.send(key0);
    c.sendSystem(kStreamOff);
    // Once the server has read both, a reply would be on its way had it carried them out.
    EXPECT_TRUE(waitUntilServerHasRead(c.fd()));
    Received early = receiveFor(c, 200ms);
    EXPECT_EQ(early.replies, 0) << "nothing is carried out before the answer";
    answerNotification(shown + 1, key);
    Received got = awaitReplies(c, 1);
    served = !got.closed && got.replies == 1;
    return c;
  }
};

// An address that is not trusted and speaks TLS or SSH raises no prompt: it is closed as a
// trusted one is.
TEST_F(NotificationPromptTest, ForeignProtocolsRaiseNoPrompt) {
  const size_t shown = notifyCalls("Notify");
  for (const char* kind : {"tls", "ssh"}) {
    SCOPED_TRACE(kind);
    const std::string line = std::string(kind[0] == 't' ? "TLS handshake" : "SSH banner") +
                             " from 10.77.0.1 on the client port: closed";
    EXPECT_TRUE(foreignProtocolClosed("", kind)) << server->stderrText();
    EXPECT_TRUE(server->waitForStderr(line, 3s)) << server->stderrText();
    EXPECT_EQ(server->stderrLinesWritten(line), 1u) << server->stderrText();
  }
  EXPECT_EQ(notifyCalls("Notify"), shown) << notifyLog();
  EXPECT_EQ(server->stderrCount("asking whether it may connect"), 0u) << server->stderrText();
  // A client that speaks records is still asked.
  bool banner = false;
  ClientConnection c = connectFrom("", banner);
  ASSERT_TRUE(banner);
  EXPECT_TRUE(waitForNotify(shown + 1, 5s)) << server->stderrText();
}

TEST_F(NotificationPromptTest, AllowServesAndTrustsWithTheStreamSwitchAnswered) {
  bool served = false;
  ClientConnection c = askAndAnswer("allow", served);
  EXPECT_TRUE(served) << server->stderrText();
  EXPECT_TRUE(answersStreamOff(c));
  std::string list;
  ASSERT_EQ(server->runCommand({"--clients"}, &list), 0);
  EXPECT_NE(list.find("10.77.0.1"), std::string::npos) << list;
  c.close();
  // Trusted now: no second question.
  size_t shown = notifyCalls("Notify");
  bool banner = false;
  ClientConnection again = connectFrom("", banner);
  EXPECT_TRUE(answersStreamOff(again));
  EXPECT_EQ(notifyCalls("Notify"), shown);
}

TEST_F(NotificationPromptTest, AllowListeningOnlyTrustsWithTheListenRightAlone) {
  bool served = false;
  ClientConnection c = askAndAnswer("allow-listening", served);
  EXPECT_TRUE(served) << server->stderrText();
  EXPECT_NE(notifyLog().find("Allow listening only"), std::string::npos) << notifyLog();
  EXPECT_TRUE(server->waitForStderr("Client 10.77.0.1 allowed to listen only", 5s))
      << server->stderrText();
  std::string list;
  ASSERT_EQ(server->runCommand({"--clients"}, &list), 0);
  EXPECT_NE(list.find("10.77.0.1"), std::string::npos) << list;
  EXPECT_NE(list.find("may listen  added"), std::string::npos) << list;
  // Served as a listener: a power record goes no further than the debug line.
  ASSERT_TRUE(c.sendSystem(kSuspend));
  EXPECT_TRUE(answersStreamOff(c));
  EXPECT_TRUE(
      server->waitForStderr("Record from 10.77.0.1 dropped: outside its rights (power)", 5s))
      << server->stderrText();
  c.close();
  // On the list now: no second question, and still the one right.
  size_t shown = notifyCalls("Notify");
  bool banner = false;
  ClientConnection again = connectFrom("", banner);
  ASSERT_TRUE(banner);
  ControlCommand key;
  key.type = kKey;
  again.send(key);
  EXPECT_TRUE(answersStreamOff(again));
  EXPECT_EQ(notifyCalls("Notify"), shown);
  // Its line is folded with the power record's (one format): two lines' worth, once the count
  // line for the second is out.
  const std::string dropped = "Record from 10.77.0.1 dropped: outside its rights";
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (server->stderrCount(dropped) < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server->stderrCount(dropped), 2u) << server->stderrText();
}

TEST_F(NotificationPromptTest, AllowOnceServesThisConnectionOnly) {
  bool served = false;
  ClientConnection c = askAndAnswer("allow-once", served);
  EXPECT_TRUE(served) << server->stderrText();
  std::string list;
  ASSERT_EQ(server->runCommand({"--clients"}, &list), 0);
  EXPECT_EQ(list.find("10.77.0.1"), std::string::npos) << list;
  c.close();
  size_t shown = notifyCalls("Notify");
  bool banner = false;
  ClientConnection again = connectFrom("", banner);
  EXPECT_TRUE(waitForNotify(shown + 1, 5s)) << "asked again";
}

TEST_F(NotificationPromptTest, DenyClosesAndRefusesTheAddressWithoutAskingAgain) {
  bool served = true;
  ClientConnection c = askAndAnswer("deny", served);
  EXPECT_FALSE(served);
  size_t shown = notifyCalls("Notify");
  bool banner = true;
  ClientConnection again = connectFrom("", banner);
  // Closed before its banner: the server decided without asking, as it sends the banner before
  // it asks.
  EXPECT_FALSE(banner) << "refused at once after a Deny";
  EXPECT_EQ(notifyCalls("Notify"), shown) << "no new prompt";
}

TEST_F(NotificationPromptTest, NoAnswerWithinThirtySecondsIsDeny) {
  size_t shown = notifyCalls("Notify");
  bool banner = false;
  ClientConnection c = connectFrom("", banner);
  ASSERT_TRUE(banner);
  ASSERT_TRUE(waitForNotify(shown + 1, 5s));
  Received got = receiveFor(c, 40s);
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.replies, 0);
  EXPECT_GE(notifyCalls("CloseNotification"), 1u) << "the question is taken down";
  ClientConnection again = connectFrom("", banner);
  EXPECT_FALSE(banner) << "refused at once after no answer";
}

// A new client that connects, stays while its prompt is up, leaves and comes back, beside a
// trusted handheld: the handheld is served every time (the waiting client is closed for it), and
// the host that left raises no new prompt.
TEST_F(NotificationPromptTest, AReconnectingNewClientNeverKeepsTheTrustedHandheldOut) {
  ASSERT_EQ(server->runCommand({"--trust", "10.77.0.1", "--name", "Test handheld"}), 0);
  const std::string peer = env("TW_E2E_PEER_NS");
  const size_t shown = notifyCalls("Notify");
  constexpr int kRounds = 8;
  int served = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    bool banner = false;
    ClientConnection stranger = connectFrom(peer, banner);
    if (round == 0) {
      ASSERT_TRUE(banner);
      ASSERT_TRUE(waitForNotify(shown + 1, 5s)) << server->stderrText();
    } else {
      EXPECT_FALSE(banner) << "turned away at once, without a new prompt";
    }
    bool handheldBanner = false;
    ClientConnection handheld = connectFrom("", handheldBanner);
    if (handheldBanner && answersStreamOff(handheld)) ++served;
    if (round == 0) {
      Received got = receiveFor(stranger, 1s);
      EXPECT_TRUE(got.closed) << "the waiting client is closed for the trusted one";
    }
    handheld.close();
    stranger.close();
  }
  EXPECT_EQ(served, kRounds) << server->stderrText();
  EXPECT_EQ(notifyCalls("Notify"), shown + 1) << "one prompt in all\n" << notifyLog();
  EXPECT_GE(notifyCalls("CloseNotification"), 1u) << "the prompt is taken down";
}

// A new client that leaves before its answer takes its prompt with it, and coming back at once
// raises none.
TEST_F(NotificationPromptTest, LeavingBeforeTheAnswerTakesThePromptDown) {
  const size_t shown = notifyCalls("Notify");
  const size_t closedBefore = notifyCalls("CloseNotification");
  bool banner = false;
  {
    ClientConnection c = connectFrom("", banner);
    ASSERT_TRUE(banner);
    ASSERT_TRUE(waitForNotify(shown + 1, 5s)) << server->stderrText();
  }
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (notifyCalls("CloseNotification") == closedBefore &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(notifyCalls("CloseNotification"), closedBefore + 1) << notifyLog();
  ClientConnection again = connectFrom("", banner);
  EXPECT_FALSE(banner) << "turned away at once";
  EXPECT_TRUE(server->waitForStderr("refused: asked lately", 2s)) << server->stderrText();
  EXPECT_EQ(notifyCalls("Notify"), shown + 1) << "no new prompt";
}

// A client run as another user of this PC (uid 4242, which has no name here, so the prompt can
// only have it from the socket's owner) in a child process of its own: it connects to the
// server's own address, writes 'b' (its banner came) or 'n' to `report`, then on a byte from
// `go` sends a stream-off and writes 'r' (answered) or 'x', and ends.
struct OtherUserClient {
  pid_t pid = -1;
  int report = -1;
  int go = -1;
  char next() const {
    char c = 0;
    pollfd wait{report, POLLIN, 0};
    if (::poll(&wait, 1, 10000) != 1 || ::read(report, &c, 1) != 1) return 0;
    return c;
  }
};

OtherUserClient startAsOtherUser() {
  int reports[2];
  int gos[2];
  if (::pipe(reports) != 0 || ::pipe(gos) != 0) return {};
  pid_t child = ::fork();
  if (child == 0) {
    ::close(reports[0]);
    ::close(gos[1]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(4242) != 0 || ::setuid(4242) != 0) ::_exit(2);
    ClientConnection c;
    std::string error;
    // (The server may still be starting.)
    bool connected = false;
    for (int i = 0; i < 200 && !connected; ++i) {
      connected = c.connect(serverAddress(), client::kDefaultPort, error);
      if (!connected) std::this_thread::sleep_for(20ms);
    }
    const bool banner = connected && c.readBanner(error, 5000);
    (void)!::write(reports[1], banner ? "b" : "n", 1);
    char go = 0;
    if (::read(gos[0], &go, 1) != 1) ::_exit(1);
    bool answered = false;
    if (c.sendSystem(kStreamOff)) {
      client::Incoming in = c.receive(3000);
      answered = in.kind == client::Incoming::kReply && in.reply.event == kStreamStopped;
    }
    (void)!::write(reports[1], answered ? "r" : "x", 1);
    ::_exit(0);
  }
  ::close(reports[1]);
  ::close(gos[0]);
  return {child, reports[0], gos[1]};
}

// Another user of this PC is asked about as such, and once allowed is trusted as that user only:
// the PC's own user at the same address is still a new client.
TEST_F(NotificationPromptTest, AnotherUserOfThisPcIsTrustedOnlyAsThatUser) {
  const size_t shown = notifyCalls("Notify");
  OtherUserClient other = startAsOtherUser();
  ASSERT_GT(other.pid, 0);
  EXPECT_EQ(other.next(), 'b');
  ASSERT_TRUE(waitForNotify(shown + 1, 5s)) << server->stderrText();
  EXPECT_NE(notifyLog().find("Another user of this PC (user 4242) asks to use this PC"),
            std::string::npos)
      << notifyLog();
  answerNotification(shown + 1, "allow");
  (void)!::write(other.go, "g", 1);
  EXPECT_EQ(other.next(), 'r') << server->stderrText();
  int status = 0;
  ::waitpid(other.pid, &status, 0);
  ::close(other.report);
  ::close(other.go);
  std::string list;
  ASSERT_EQ(server->runCommand({"--clients"}, &list), 0);
  EXPECT_NE(list.find("10.77.0.1  user 4242"), std::string::npos) << list;

  bool banner = false;
  ClientConnection mine = connectFrom("", banner);
  ASSERT_TRUE(banner);
  EXPECT_TRUE(waitForNotify(shown + 2, 5s)) << "the PC's own user is asked about\n"
                                            << server->stderrText();
  EXPECT_NE(notifyLog().find("A device at 10.77.0.1 asks"), std::string::npos) << notifyLog();
}

// A shutdown a client asks for shows who asked, and Cancel at the PC calls it off through logind.
// A new device is named in its prompt by the name it answers to on the link (multicast DNS,
// through the Avahi daemons of avahi_pair.sh), and allowed, it is kept under that name.
class DeviceNameTest : public NotificationPromptTest {
 protected:
  void SetUp() override {
    if (env("TW_PEER_LINK_NAME").empty()) GTEST_SKIP() << "needs avahi_pair.sh";
    NotificationPromptTest::SetUp();
  }
};

TEST_F(DeviceNameTest, ANewDeviceIsNamedByItsHostNameAndKeptUnderIt) {
  const std::string name = env("TW_PEER_LINK_NAME");
  const size_t shown = notifyCalls("Notify");
  bool banner = false;
  const auto connected = std::chrono::steady_clock::now();
  ClientConnection c = connectFrom(env("TW_E2E_PEER_NS"), banner);
  ASSERT_TRUE(banner);
  ASSERT_TRUE(waitForNotify(shown + 1, 10s)) << server->stderrText();
  std::printf("prompt shown %lld ms after the connection\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - connected)
                                         .count()));
  const std::string expected = name + " (" + env("TW_E2E_PEER_ADDR") + ", MAC " + peerMac() +
                               ") asks to use this PC. Allow lets it hear what this PC plays, "
                               "and control its pointer, keyboard and power.";
  EXPECT_NE(notifyLog().find(expected), std::string::npos) << expected << "\n" << notifyLog();
  EXPECT_NE(notifyLog().find("Denied in 30 seconds if no one answers."), std::string::npos)
      << notifyLog();
  answerNotification(shown + 1, "allow");
  EXPECT_TRUE(answersStreamOff(c)) << server->stderrText();
  std::string list;
  ASSERT_EQ(server->runCommand({"--clients"}, &list), 0);
  EXPECT_NE(list.find(env("TW_E2E_PEER_ADDR") + "  mac " + peerMac() + "  \"" + name + "\""),
            std::string::npos)
      << list;
}

TEST_F(AccessTest, ShutdownNoticeNamesTheClientAndCancelCallsItOff) {
  if (env("TW_NOTIFY_LOG").empty() || env("TW_LOGIND_LOG").empty())
    GTEST_SKIP() << "needs notification_mock.sh and logind_mock.sh";
  ASSERT_EQ(shell("gdbus call --system -d org.freedesktop.login1 -o /org/freedesktop/login1 -m "
                  "org.freedesktop.DBus.Mock.AddMethod org.freedesktop.login1.Manager "
                  "CancelScheduledShutdown '' b 'ret = True' >/dev/null"),
            0);
  server = startServer({}, true);
  ASSERT_EQ(server->runCommand({"--trust", "10.77.0.1", "--name", "Test handheld"}), 0);
  size_t shown = notifyCalls("Notify");
  bool banner = false;
  ClientConnection c = connectFrom("", banner);
  ASSERT_TRUE(banner);
  ASSERT_TRUE(c.sendSystem(kShutDown));
  ASSERT_TRUE(waitForNotify(shown + 1, 5s)) << server->stderrText();
  EXPECT_NE(notifyLog().find("Shutting down in 10 seconds (requested by Test handheld)"),
            std::string::npos)
      << notifyLog();
  answerNotification(shown + 1, "cancel");
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string calls;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(env("TW_LOGIND_LOG"));
    std::stringstream text;
    text << in.rdbuf();
    calls = text.str();
    if (calls.find("CancelScheduledShutdown") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(calls.find("ScheduleShutdown \"poweroff\""), std::string::npos) << calls;
  EXPECT_NE(calls.find("CancelScheduledShutdown"), std::string::npos) << calls;
}

}  // namespace
}  // namespace tw::e2e
