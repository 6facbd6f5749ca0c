// The desktop front end on a real X display with a tray host (x_session.sh), inside the test's
// network namespace with a private audio server: the tray menu, Restore, the Status window with
// a real TCP client, the ends of the process through the tray and SIGTERM, a box raised on the
// control server thread, and the screenshots of the README.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "access/client_list.h"
#include "app/desktop/desktop_front_end.h"
#include "app/desktop/trusted_devices_window.h"
#include "link/key_translation.h"
#include "support/server_process.h"
#include "support/x_display.h"

namespace tw::e2e {
namespace {

using namespace std::chrono_literals;

// The server runs on the session's Xvfb, which a server process otherwise does not inherit.
std::map<std::string, std::string> sessionDisplay() {
  const char* display = std::getenv("DISPLAY");
  return {{"DISPLAY", display ? display : ""}};
}

// ---- The X display as a user's hands and eyes.

void xClick(QPoint at, unsigned button, int times = 1) {
  x11::click(at.x(), at.y(), button, times);
}

struct XWindow {
  unsigned long id;
  QRect rect;  // in root coordinates
  std::string resName, title;
  bool overrideRedirect = false;
};

std::vector<XWindow> viewableWindows() {
  std::vector<XWindow> out;
  for (const x11::Window& w : x11::viewableWindows())
    out.push_back(
        {w.id, QRect(w.x, w.y, w.width, w.height), w.resName, w.title, w.overrideRedirect});
  return out;
}

// Polls `find` until it yields a window or `timeout` passes.
template <typename Find>
std::optional<XWindow> waitForWindow(Find find, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  do {
    for (const XWindow& w : viewableWindows())
      if (find(w)) return w;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < end);
  return std::nullopt;
}

// Polls until the X server maps no window `find` picks, or `timeout` passes; true once none.
template <typename Find>
bool waitForNoWindow(Find find, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    bool any = false;
    for (const XWindow& w : viewableWindows()) any = any || find(w);
    if (!any) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// Runs the event loop until the work queued on it so far (zero timers included) has run: a
// posted call runs after every one posted before it.
void runQueuedWork() {
  bool ran = false;
  QTimer::singleShot(0, QCoreApplication::instance(), [&] { ran = true; });
  (void)QTest::qWaitFor([&] { return ran; }, 5000);
}

// The server program's tray icon: a small window of its own docked in the tray.
bool isServerTrayIcon(const XWindow& w) {
  return w.resName == "tidewhisper" && w.rect.width() <= 64 && w.rect.height() <= 64 &&
         w.rect.width() > 4;
}

// ---- A client in the peer namespace, so the server sees another host's address.

int connectFromPeer() {
  int fd = -1;
  std::thread([&fd] {
    const char* peer = std::getenv("TW_E2E_PEER_NS");
    if (peer == nullptr) return;
    int ns = ::open((std::string("/run/netns/") + peer).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return;
    ::close(ns);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(17769);
    ::inet_pton(AF_INET, serverAddress().c_str(), &address.sin_addr);
    for (int attempt = 0; attempt < 100; ++attempt) {
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        fd = s;
        return;
      }
      ::close(s);
      std::this_thread::sleep_for(100ms);
    }
  }).join();
  return fd;
}

// A client in the peer namespace from its second address `source` (added for the test), which
// the list does not trust while the peer's own address is trusted.
int connectFromPeerAs(const char* source) {
  int fd = -1;
  std::thread([&fd, source] {
    const char* peer = std::getenv("TW_E2E_PEER_NS");
    if (peer == nullptr) return;
    std::system(
        (std::string("ip -n ") + peer + " addr add " + source + "/24 dev veth-b 2>/dev/null")
            .c_str());
    int ns = ::open((std::string("/run/netns/") + peer).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return;
    ::close(ns);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(17769);
    ::inet_pton(AF_INET, serverAddress().c_str(), &address.sin_addr);
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof(from)) == 0 &&
        ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
      fd = s;
      return;
    }
    ::close(s);
  }).join();
  return fd;
}

// Reads the 20-byte banner: the server has taken the client.
bool readBanner(int fd) {
  timeval wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  char banner[20];
  return ::recv(fd, banner, sizeof(banner), MSG_WAITALL) == 20;
}

// True when the server has closed the connection (end of stream or reset) within the time.
bool closedByServer(int fd) {
  timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  char buffer[4096];
  for (;;) {
    ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
    if (got == 0) return true;
    if (got < 0) return errno == ECONNRESET;
  }
}

std::string screenshotFolder() {
  const char* folder = std::getenv("TW_SCREENSHOT_DIR");
  return folder ? folder : TW_DEFAULT_SCREENSHOT_DIR;
}

void save(const QPixmap& picture, const char* name) {
  std::string path = screenshotFolder() + "/" + name;
  EXPECT_TRUE(picture.save(QString::fromStdString(path))) << path;
}

// ---- The front end in this process: its widgets can be read while a real X server and tray
// host carry the clicks.

class DesktopShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    state = new ServerState();
    guard = new InstanceGuard("tw-desktop-e2e", makeTempFolder("tw-desktop-e2e"));
    trustTestNetworksInProcess();
    shell = new DesktopShell(*state, *guard, AppOptions{});
    ASSERT_EQ(shell->start(), 1) << "the whole start-up sequence runs";
    ASSERT_TRUE(QTest::qWaitFor([] { return shell->dialog().isVisible(); }, 5000));
    ASSERT_TRUE(QTest::qWaitFor(
        [] {
          return QSystemTrayIcon::isSystemTrayAvailable() &&
                 shell->tray().icon().geometry().width() > 4;
        },
        5000))
        << "the tray host docks the icon";
    // The panel may still move the icon as it lays itself out: clicks wait for it to settle.
    ASSERT_TRUE(iconSettled()) << "the icon keeps its place in the tray";
  }
  static void TearDownTestSuite() {
    shell->window().onClose();
    shell->finish();
    delete shell;
    delete guard;
    delete state;
  }
  void TearDown() override {
    if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
  }

  // True once the icon has kept one place for 300 ms (within 5 s).
  static bool iconSettled() {
    QRect last = shell->tray().icon().geometry();
    QElapsedTimer still;
    still.start();
    return QTest::qWaitFor(
        [&] {
          QRect now = shell->tray().icon().geometry();
          if (now != last) still.restart();
          last = now;
          return still.elapsed() >= 300;
        },
        5000);
  }
  // Right-clicks the icon in the tray and returns the menu that opens, once the X server shows
  // it: a click sent while the menu is only being mapped goes to whatever lies beneath.
  static QMenu* openTrayMenu() {
    xClick(shell->tray().icon().geometry().center(), 3);
    if (!QTest::qWaitFor([] { return QApplication::activePopupWidget() != nullptr; }, 3000))
      return nullptr;
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (menu == nullptr || !QTest::qWaitForWindowExposed(menu, 3000)) return nullptr;
    return menu;
  }
  // Clicks the menu's item `text` as the user would.
  static void choose(QMenu* menu, const QString& text) {
    for (QAction* action : menu->actions())
      if (action->text() == text) {
        xClick(menu->mapToGlobal(menu->actionGeometry(action).center()), 1);
        return;
      }
    ADD_FAILURE() << "no item " << text.toStdString();
  }
  // Opens Status from the tray, reads its two texts, optionally photographs it, closes it. The
  // window runs modally inside the tray's handler, so a timer reads it from within that run.
  static std::pair<QString, QString> readStatus(const char* screenshot = nullptr) {
    std::optional<std::pair<QString, QString>> texts;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto* status = dynamic_cast<StatusDialog*>(QApplication::activeModalWidget());
      if (status == nullptr || !status->isVisible() || texts) return;
      poll.stop();
      QTest::qWait(200);
      if (screenshot) save(status->grab(), screenshot);
      texts = std::make_pair(status->labelText(StatusDialog::kHostLabel),
                             status->labelText(StatusDialog::kClientLabel));
      status->reject();
    });
    poll.start(20);
    QMenu* menu = openTrayMenu();
    if (menu == nullptr) {
      ADD_FAILURE() << "the tray menu did not open";
      return {};
    }
    choose(menu, "Status");
    if (!QTest::qWaitFor([&] { return texts.has_value(); }, 5000)) {
      ADD_FAILURE() << "Status did not open from the menu";
      return {};
    }
    return *texts;
  }

  static ServerState* state;
  static InstanceGuard* guard;
  static DesktopShell* shell;
};

ServerState* DesktopShellTest::state = nullptr;
InstanceGuard* DesktopShellTest::guard = nullptr;
DesktopShell* DesktopShellTest::shell = nullptr;

TEST_F(DesktopShellTest, TrayMenuOffersRestoreStatusTrustedDevicesSeparatorExitOnRightClickOnly) {
  QTest::qWait(300);
  save(shell->dialog().grab(), "main_window.png");

  // Left click and double click: nothing opens. Each press reaches the icon as an activation (the
  // second of a double click as a double click); once all have come and the work they queued has
  // run, whatever they would open would be open.
  QPoint icon = shell->tray().icon().geometry().center();
  int presses = 0, doubleClicks = 0;
  QMetaObject::Connection counting =
      QObject::connect(&shell->tray().icon(), &QSystemTrayIcon::activated,
                       [&](QSystemTrayIcon::ActivationReason reason) {
                         if (reason == QSystemTrayIcon::Trigger) ++presses;
                         if (reason == QSystemTrayIcon::DoubleClick) ++doubleClicks;
                       });
  auto opened = [] {
    return QApplication::activePopupWidget() != nullptr ||
           QApplication::activeModalWidget() != nullptr;
  };
  xClick(icon, 1);
  EXPECT_TRUE(QTest::qWaitFor([&] { return presses == 1 || opened(); }, 5000));
  xClick(icon, 1, 2);
  EXPECT_TRUE(QTest::qWaitFor([&] { return presses + doubleClicks == 3 || opened(); }, 5000));
  runQueuedWork();
  QObject::disconnect(counting);
  EXPECT_EQ(presses + doubleClicks, 3) << "the clicks reached the icon";
  EXPECT_GE(doubleClicks, 1) << "two clicks sent in one go are a double click";
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

  QMenu* menu = openTrayMenu();
  ASSERT_NE(menu, nullptr);
  std::vector<std::string> items;
  for (QAction* action : menu->actions())
    items.push_back(action->isSeparator() ? "-" : action->text().toStdString());
  EXPECT_EQ(items,
            (std::vector<std::string>{"Restore", "Status", "Trusted devices...", "-", "Exit"}));
  EXPECT_EQ(shell->tray().icon().toolTip(), "Tidewhisper");

  // The menu beside the tray, as the screen shows it.
  QTest::qWait(300);
  QRect area = menu->geometry().united(shell->tray().icon().geometry()).adjusted(-40, -40, 8, 8);
  QScreen* screen = QGuiApplication::primaryScreen();
  area &= screen->geometry();
  save(screen->grabWindow(0, area.x(), area.y(), area.width(), area.height()), "tray_menu.png");
  menu->close();
}

TEST_F(DesktopShellTest, AboutBoxFromF1ReturnsToTheWindow) {
  bool shown = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* about = dynamic_cast<AboutDialog*>(QApplication::activeModalWidget());
    if (about == nullptr || !about->isVisible() || shown) return;
    shown = true;
    QTest::qWait(200);
    save(about->grab(), "about_box.png");
    about->accept();
  });
  poll.start(20);
  // F1 is the active window's shortcut: the X server's focus comes a moment after the request.
  shell->dialog().activateWindow();
  (void)QTest::qWaitForWindowActive(&shell->dialog(), 3000);
  QTest::keyClick(&shell->dialog(), Qt::Key_F1);
  EXPECT_TRUE(QTest::qWaitFor([&] { return shown; }, 3000));
  EXPECT_FALSE(shell->window().result());
}

TEST_F(DesktopShellTest, RestoreBringsBackTheMinimisedWindow) {
  MainDialog& d = shell->dialog();
  QRect before = d.geometry();
  d.showMinimized();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !d.isVisible(); }, 3000)) << "minimised = hidden";
  // Hidden on the display too: the X server no longer maps the window.
  const unsigned long id = d.winId();
  EXPECT_TRUE(waitForNoWindow([id](const XWindow& w) { return w.id == id; }, 5s));
  EXPECT_FALSE(d.isVisible());

  QMenu* menu = openTrayMenu();
  ASSERT_NE(menu, nullptr);
  choose(menu, "Restore");
  ASSERT_TRUE(QTest::qWaitFor([&] { return d.isVisible(); }, 3000));
  EXPECT_FALSE(d.windowState() & Qt::WindowMinimized);
  EXPECT_EQ(d.geometry().size(), before.size());
}

TEST_F(DesktopShellTest, StatusShowsTheAnnouncedAddressAndTheClient) {
  auto [host, client] = readStatus("status_window.png");
  EXPECT_EQ(host.toStdString(), serverAddress());
  EXPECT_EQ(client, "Waiting...");

  int fd = connectFromPeer();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(readBanner(fd));
  ASSERT_TRUE(QTest::qWaitFor([] { return state->clientAddress.load() != 0; }, 3000));
  std::tie(host, client) = readStatus();
  EXPECT_EQ(client.toStdString(), std::getenv("TW_E2E_PEER_ADDR"));

  // Gone again: the next Status waits once more.
  ::close(fd);
  ASSERT_TRUE(QTest::qWaitFor([] { return state->clientAddress.load() == 0; }, 5000));
  std::tie(host, client) = readStatus();
  EXPECT_EQ(client, "Waiting...");
}

// ---- Who may connect: the prompt window, the Trusted devices window, the client's name.

// The list the running shell reads: only the peer's own address, named, so that its second
// address is a new client. Put back to the test networks' ranges afterwards.
class ConsentWindowTest : public DesktopShellTest {
 protected:
  static std::string peerMac() {
    std::string path = makeTempFolder("tw-desktop-mac") + "/mac";
    std::system(("ip -n " + std::string(std::getenv("TW_E2E_PEER_NS")) +
                 " -o link show veth-b | grep -o 'link/ether [0-9a-f:]*' | cut -d' ' -f2 > " + path)
                    .c_str());
    std::ifstream in(path);
    std::string mac;
    in >> mac;
    return mac;
  }
  void SetUp() override {
    originalMac = peerMac();
    file = std::make_unique<ClientListFile>(ClientListFile::defaultPath());
    std::string error;
    ASSERT_TRUE(file->load(saved, error)) << error;
    ClientList only;
    only.trust(*AddressRange::parse(std::getenv("TW_E2E_PEER_ADDR")), "Test handheld", 1);
    ASSERT_TRUE(file->save(only, error)) << error;
  }
  void TearDown() override {
    std::string peer = std::getenv("TW_E2E_PEER_NS");
    std::system(("ip -n " + peer + " link set veth-b address " + originalMac + " && ip -n " + peer +
                 " neigh flush dev veth-b")
                    .c_str());
    std::string error;
    EXPECT_TRUE(file->save(saved, error)) << error;
    DesktopShellTest::TearDown();
  }

  // Sends a stream switch, as a handheld does at once, and waits for the prompt.
  static bool promptShown(int fd) {
    uint8_t off[kCommandSize] = {0, 0, kSystem, 0, kStreamOff & 0xFF, kStreamOff >> 8};
    if (::send(fd, off, sizeof(off), MSG_NOSIGNAL) != sizeof(off)) return false;
    // Shown by the X server, not only by Qt: a click sent before would go to what lies beneath.
    return QTest::qWaitFor([] { return shell->consent().window().isVisible(); }, 5000) &&
           QTest::qWaitForWindowExposed(&shell->consent().window(), 3000);
  }
  // Everything the server has written to the client has reached the client: the server's end of
  // the connection (in this process) holds no byte the client has not acknowledged.
  static bool allSentHasArrived() {
    int socket = state->clientSocket.load();
    int unacknowledged = -1;
    return socket >= 0 && ::ioctl(socket, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
  }
  static QPushButton* button(const QString& text) {
    for (QPushButton* b : shell->consent().window().findChildren<QPushButton*>())
      if (b->text() == text) return b;
    return nullptr;
  }
  // What the client receives while the GUI goes on: "reply", "closed" or "" (nothing).
  static std::string outcome(int fd, int ms) {
    std::string seen;
    (void)QTest::qWaitFor(
        [&] {
          uint8_t bytes[kReplySize];
          ssize_t n = ::recv(fd, bytes, sizeof(bytes), MSG_DONTWAIT | MSG_PEEK);
          if (n == 0 || (n < 0 && errno != EAGAIN)) seen = "closed";
          if (n == static_cast<ssize_t>(kReplySize)) seen = "reply";
          return !seen.empty();
        },
        ms);
    return seen;
  }

  std::unique_ptr<ClientListFile> file;
  ClientList saved;
  std::string originalMac;
};

TEST_F(ConsentWindowTest, AnswersThroughTheWindow) {
  struct Case {
    const char* source;
    const char* mac;
    const char* button;  // null: no answer
    const char* outcome;
    bool listed;
    const char* heading;  // the name the prompt shows
    const char* details;
    unsigned rights = DeviceRights::kAll;  // the listed entry's
  };
  // The MAC's maker names a device that has no host name (the namespace has no DNS server and
  // no multicast DNS); a made-up MAC (locally administered, as a phone's private address) has
  // none, and the address is the heading.
  const Case cases[] = {
      {"10.77.0.11", "00:03:93:77:00:11", "&Allow", "reply", true, "Device by Apple, Inc.",
       "10.77.0.11, MAC 00:03:93:77:00:11"},
      {"10.77.0.15", "00:03:93:77:00:15", "Allow &listening only", "reply", true,
       "Device by Apple, Inc.", "10.77.0.15, MAC 00:03:93:77:00:15", DeviceRights::kListen},
      {"10.77.0.12", "02:00:5e:77:00:12", "Allow &once", "reply", false, "A device at 10.77.0.12",
       "MAC 02:00:5e:77:00:12"},
      {"10.77.0.13", "02:00:5e:77:00:13", "&Deny", "closed", false, "A device at 10.77.0.13",
       "MAC 02:00:5e:77:00:13"},
      {"10.77.0.14", "02:00:5e:77:00:14", nullptr, "closed", false, "A device at 10.77.0.14",
       "MAC 02:00:5e:77:00:14"},
  };
  // Each case comes from another device: the peer's interface takes a MAC of its own for it, and
  // both neighbour tables learn it afresh.
  const std::string peer = std::getenv("TW_E2E_PEER_NS");
  const std::string ns = std::getenv("TW_E2E_NS");
  auto setPeerMac = [&](const std::string& mac) {
    std::system(("ip -n " + peer + " link set veth-b address " + mac + " && ip -n " + peer +
                 " neigh flush dev veth-b && ip -n " + ns + " neigh flush dev veth-a")
                    .c_str());
  };
  ConsentWindow& prompt = shell->consent();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    setPeerMac(c.mac);
    int fd = connectFromPeerAs(c.source);
    ASSERT_GE(fd, 0);
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    ASSERT_TRUE(readBanner(fd)) << "the banner goes out at once";
    ASSERT_TRUE(promptShown(fd));
    // A second address of the peer's interface comes with the peer's MAC.
    EXPECT_EQ(prompt.heading().text().toStdString(), c.heading);
    EXPECT_EQ(prompt.details().text().toStdString(), c.details);
    EXPECT_EQ(prompt.text().text().toStdString(),
              "asks to use this PC. Allow lets it hear what this PC plays, and control its "
              "pointer, keyboard and power.");
    EXPECT_TRUE(
        std::regex_match(prompt.countdown().text().toStdString(),
                         std::regex("Denied in ([1-9]|[12][0-9]|30) s if no one answers\\.")))
        << prompt.countdown().text().toStdString();
    // It takes the keyboard: the X server's focus is on it.
    const unsigned long id = prompt.window().winId();
    EXPECT_TRUE(QTest::qWaitFor([id] { return x11::inputFocus() == id; }, 3000))
        << "focus on window " << x11::inputFocus() << ", not the prompt's " << id;
    QPushButton* deny = button("&Deny");
    ASSERT_NE(deny, nullptr);
    EXPECT_TRUE(deny->isDefault());
    // The server reads the stream switch before it asks; had it carried the switch out, its
    // reply would be here once everything the server has sent has arrived.
    ASSERT_TRUE(QTest::qWaitFor(allSentHasArrived, 5000));
    EXPECT_EQ(outcome(fd, 0), "") << "nothing carried out before the answer";
    if (c.button == nullptr) {
      EXPECT_EQ(outcome(fd, 40000), c.outcome) << "no answer in 30 s is Deny";
    } else {
      if (c.button == std::string("&Allow")) {
        QTest::qWait(300);
        save(shell->consent().window().grab(), "consent_window.png");
      }
      QPushButton* chosen = button(c.button);
      ASSERT_NE(chosen, nullptr);
      xClick(chosen->mapToGlobal(chosen->rect().center()), 1);
      EXPECT_EQ(outcome(fd, 5000), c.outcome) << "the stream switch sent while waiting";
    }
    EXPECT_TRUE(QTest::qWaitFor([] { return !shell->consent().window().isVisible(); }, 2000));
    ClientList now;
    std::string error;
    ASSERT_TRUE(file->load(now, error));
    const TrustedClient* listed = now.device(AddressRange::parse(c.source)->address);
    EXPECT_EQ(listed != nullptr, c.listed);
    if (c.outcome == std::string("reply")) {
      // Status names the device served, by the name its prompt showed, above its address.
      const std::string heading = c.heading;
      const std::string shown = heading.starts_with("A device at ") ? "" : heading;
      auto [host, client] = readStatus();
      EXPECT_EQ(client.toStdString(), (shown.empty() ? "" : shown + "\n") + c.source);
    }
    // Allowed: kept under the name the prompt showed.
    if (listed != nullptr) {
      EXPECT_EQ(listed->name, c.heading);
      EXPECT_EQ(listed->rights, DeviceRights::only(c.rights));
    }
    ::shutdown(fd, SHUT_RDWR);
    (void)QTest::qWaitFor([] { return state->clientConnected.load() == 0; }, 3000);
  }
  // Denied lately: refused before the banner, no new prompt, whatever device it claims to be.
  setPeerMac("02:00:5e:77:00:20");
  int again = connectFromPeerAs("10.77.0.13");
  ASSERT_GE(again, 0);
  EXPECT_FALSE(readBanner(again));
  EXPECT_FALSE(shell->consent().window().isVisible());
  ::close(again);
}

TEST_F(ConsentWindowTest, StatusNamesTheClientAndTrustedDevicesForgetsIt) {
  int fd = connectFromPeer();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(readBanner(fd));
  ASSERT_TRUE(QTest::qWaitFor([] { return state->clientAddress.load() != 0; }, 3000));
  auto [host, client] = readStatus();
  EXPECT_EQ(client.toStdString(), std::string("Test handheld\n") + std::getenv("TW_E2E_PEER_ADDR"));

  TrustedDevicesWindow devices(nullptr, *file);
  devices.show();
  ASSERT_EQ(devices.entries().count(), 1);
  EXPECT_TRUE(devices.entries().item(0)->text().startsWith(
      "Test handheld  \u00b7  handheld  \u00b7  " + QString(std::getenv("TW_E2E_PEER_ADDR"))))
      << devices.entries().item(0)->text().toStdString();
  QTest::qWait(200);
  save(devices.grab(), "trusted_devices.png");
  devices.entries().setCurrentRow(0);
  // Forget asks first; Yes forgets.
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || !box->isVisible()) return;
    answer.stop();
    box->button(QMessageBox::Yes)->click();
  });
  answer.start(20);
  devices.forgetChosen();
  EXPECT_EQ(devices.entries().count(), 0);
  // Forgotten while connected: its next record ends it.
  uint8_t off[kCommandSize] = {0, 0, kSystem, 0, kStreamOff & 0xFF, kStreamOff >> 8};
  ASSERT_EQ(::send(fd, off, sizeof(off), MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(off)));
  EXPECT_TRUE(closedByServer(fd));
  ::close(fd);
}

// ---- The real program in a process of its own.

class DesktopProgramTest : public ::testing::Test {
 protected:
  // Starts the windowed program and waits for its icon in the tray.
  // The icon is returned once it has kept its place for 300 ms, as the panel may still be
  // laying itself out when it docks.
  std::optional<XWindow> startWithTrayIcon(ServerProcess& server) {
    server.start();
    auto icon = waitForWindow(isServerTrayIcon, 15s);
    for (int look = 0; icon && look < 20; ++look) {
      std::this_thread::sleep_for(300ms);
      auto now = waitForWindow(isServerTrayIcon, 1s);
      if (now && now->rect == icon->rect) break;
      icon = now;
    }
    return icon;
  }
  // Right-clicks the program's icon and clicks the last item of the menu that opens: Exit.
  bool chooseExitFromTray(const XWindow& icon) {
    xClick(icon.rect.center(), 3);
    auto menu = waitForWindow(
        [](const XWindow& w) {
          return w.resName == "tidewhisper" && w.overrideRedirect && w.rect.height() > 40;
        },
        5s);
    if (!menu) return false;
    // Mapped: the X server sends the click to the program after the events that showed the
    // menu, and the program handles them in that order.
    xClick(QPoint(menu->rect.center().x(), menu->rect.bottom() - 10), 1);
    return true;
  }
};

TEST_F(DesktopProgramTest, TrayExitEndsTheProcessAndClosesTheClientsConnection) {
  ServerProcess server(std::vector<std::string>{}, sessionDisplay());
  auto icon = startWithTrayIcon(server);
  ASSERT_TRUE(icon) << server.stderrText();
  int fd = connectFromPeer();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(readBanner(fd));
  ASSERT_TRUE(chooseExitFromTray(*icon));
  EXPECT_EQ(server.waitExit(15s), 0) << server.stderrText();
  EXPECT_TRUE(closedByServer(fd));
  ::close(fd);
  EXPECT_NE(server.stderrText().find("Desktop front end on the xcb platform"), std::string::npos);
}

TEST_F(DesktopProgramTest, SigtermEndsTheProcessAndClosesTheClientsConnection) {
  ServerProcess server(std::vector<std::string>{}, sessionDisplay());
  ASSERT_TRUE(startWithTrayIcon(server)) << server.stderrText();
  int fd = connectFromPeer();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(readBanner(fd));
  EXPECT_EQ(server.terminate(15s), 0) << server.stderrText();
  EXPECT_TRUE(closedByServer(fd));
  ::close(fd);
  // The X server drops a client's windows once it has read the end of its connection.
  bool gone = false;
  for (int look = 0; look < 30 && !gone; ++look) {
    gone = !waitForWindow(isServerTrayIcon, 100ms);
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone) << "the icon left the tray";
}

// Headless on a display: no window and no icon, and SIGTERM still closes it. The program takes
// the display's clipboard for a client's key on the same connection to the X server as any
// window of its start-up would be shown on; once the X server has the clipboard's new owner, it
// has carried out every window the program asked for before.
TEST_F(DesktopProgramTest, HeadlessOnADisplayShowsNothing) {
  std::map<std::string, std::string> env = sessionDisplay();
  env["TIDEWHISPER_INPUT"] = "none";  // characters go by the clipboard
  ServerProcess server({"--headless"}, env);
  ASSERT_FALSE(x11::clipboardOwned()) << "no one holds the clipboard before";
  server.start();
  int fd = connectFromPeer();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(readBanner(fd)) << server.stderrText();
  ControlCommand key;
  key.type = kKey;
  key.args = {0, 0x3B1, static_cast<uint16_t>(kKeyEventUnicode), 0};
  uint8_t wire[kCommandSize];
  key.encode(wire);
  ASSERT_EQ(::send(fd, wire, sizeof(wire), MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(wire)));
  bool owned = false;
  for (auto end = std::chrono::steady_clock::now() + 10s;
       !owned && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms))
    owned = x11::clipboardOwned();
  ASSERT_TRUE(owned) << server.stderrText();
  EXPECT_TRUE(waitForNoWindow([](const XWindow& w) { return w.resName == "tidewhisper"; }, 0ms));
  ::close(fd);
  EXPECT_EQ(server.terminate(15s), 0) << server.stderrText();
  EXPECT_EQ(server.stderrText().find("Desktop front end"), std::string::npos);
}

// Port 17769 taken: the control server thread raises its box; the GUI thread shows it and goes
// on serving the tray while only the server thread waits.
TEST_F(DesktopProgramTest, BoxFromTheControlServerThreadLeavesTheRestRunning) {
  int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;  // earlier tests' connections may linger in TIME_WAIT on the port
  ::setsockopt(taken, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(17769);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(taken, 1), 0);

  ServerProcess server(std::vector<std::string>{}, sessionDisplay());
  auto icon = startWithTrayIcon(server);
  ASSERT_TRUE(icon) << server.stderrText();
  ASSERT_TRUE(server.waitForStderr("Error: Binding socket failed. Error: 98", 10s))
      << server.stderrText();
  auto box = waitForWindow(
      [](const XWindow& w) { return w.resName == "tidewhisper" && w.title == "Error"; }, 5s);
  EXPECT_TRUE(box) << "the box is on screen";
  // Meanwhile the main window and the tray still answer: the menu opens, and Exit ends it.
  EXPECT_TRUE(waitForWindow(
      [](const XWindow& w) { return w.resName == "tidewhisper" && w.title == "Tidewhisper"; }, 2s));
  ASSERT_TRUE(chooseExitFromTray(*icon));
  EXPECT_EQ(server.waitExit(15s), 0) << server.stderrText();
  ::close(taken);
}

// A desktop without a notification area (x_session.sh --no-tray): minimising leaves the window
// minimised as any other, mapped and with its taskbar entry, instead of hiding it where nothing
// could bring it back. With a tray host the suite above shows it hidden and restored.
TEST(DesktopWithoutTrayHost, MinimiseKeepsTheWindowReachable) {
  // Qt asks the X server whether a tray host holds the tray's selection.
  if (QSystemTrayIcon::isSystemTrayAvailable())
    GTEST_SKIP() << "this display has a tray host: run under x_session.sh --no-tray";
  ServerState state;
  InstanceGuard guard("tw-desktop-e2e-notray", makeTempFolder("tw-desktop-e2e-notray"));
  DesktopShell shell(state, guard, AppOptions{});
  EXPECT_EQ(shell.start(), 1);
  MainDialog& d = shell.dialog();
  ASSERT_TRUE(QTest::qWaitFor([&] { return d.isVisible(); }, 5000));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&d, 5000));
  EXPECT_FALSE(shell.tray().shown());
  auto mapped = [] {
    return waitForWindow([](const XWindow& w) { return w.title == "Tidewhisper"; }, 300ms);
  };
  ASSERT_TRUE(mapped());

  d.showMinimized();
  runQueuedWork();  // the window's own answer to the change, which would hide it
  EXPECT_TRUE(d.isVisible()) << "not hidden";
  EXPECT_TRUE(d.windowState() & Qt::WindowMinimized);
  EXPECT_TRUE(mapped()) << "still a window of the display";

  // The user brings it back from the taskbar, as the window manager would.
  d.setWindowState(d.windowState() & ~Qt::WindowMinimized);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !(d.windowState() & Qt::WindowMinimized); }, 3000));
  EXPECT_TRUE(d.isVisible());
  shell.window().onClose();
  shell.finish();
}

// Two qualifying adapters: the chooser opens during start-up, lists them in the host's order, and
// the line the user picks is the address the server stands for.
TEST(DesktopAdapterChoice, ChooserAtStartUpTakesTheLineTheUserPicks) {
  ASSERT_EQ(std::system("ip link add tw-sel-a type veth peer name tw-sel-b && "
                        "ip addr add 10.78.0.1/24 dev tw-sel-a && ip link set tw-sel-a up && "
                        "ip link set tw-sel-b up"),
            0);
  ServerState state;
  InstanceGuard guard("tw-desktop-e2e-sel", makeTempFolder("tw-desktop-e2e-sel"));
  DesktopShell shell(state, guard, AppOptions{});
  QStringList lines;
  QString caption;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* chooser = dynamic_cast<SelIPDialog*>(QApplication::activeModalWidget());
    if (chooser == nullptr || !chooser->isVisible() || !lines.isEmpty()) return;
    caption = chooser->windowTitle();
    auto* list = chooser->findChild<QListWidget*>("control1003");
    for (int i = 0; i < list->count(); ++i) lines << list->item(i)->text();
    if (list->count() < 2) return chooser->reject();
    // The second line, clicked on screen once the X server shows the chooser; then Enter (OK is
    // the default button).
    EXPECT_TRUE(QTest::qWaitForWindowExposed(chooser, 3000));
    QRect line = list->visualItemRect(list->item(1));
    xClick(list->viewport()->mapToGlobal(line.center()), 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return list->currentRow() == 1; }, 3000))
        << "the click reached the second line";
    QTest::keyClick(chooser, Qt::Key_Return);
  });
  poll.start(20);
  EXPECT_EQ(shell.start(), 1);
  EXPECT_EQ(caption, "Select network adapter");
  ASSERT_EQ(lines.size(), 2) << lines.join(" | ").toStdString();
  EXPECT_TRUE(lines[0].startsWith("veth-a")) << lines[0].toStdString();
  EXPECT_TRUE(lines[0].endsWith(" (IP: 10.77.0.1)")) << lines[0].toStdString();
  EXPECT_TRUE(lines[1].startsWith("tw-sel-a")) << lines[1].toStdString();
  EXPECT_TRUE(lines[1].endsWith(" (IP: 10.78.0.1)")) << lines[1].toStdString();
  EXPECT_EQ(state.selectedAdapter.load(), 1);
  EXPECT_EQ(dottedAddress(state.localAddress.load()), "10.78.0.1");
  shell.window().onClose();
  shell.finish();
  (void)std::system("ip link del tw-sel-a");
}

}  // namespace
}  // namespace tw::e2e

int main(int argc, char** argv) {
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "desktop_e2e_tests: run inside x_session.sh\n");
    return 77;
  }
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
