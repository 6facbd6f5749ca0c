#include "platform/gio/gio_program_launcher.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/debug_log.h"

namespace tw {
namespace {

// The media player is the default application for audio files. A desktop's "music" default
// covers MP3 everywhere, so that type is asked first; the others catch a desktop that
// associates only its own formats.
constexpr const char* kAudioTypes[] = {"audio/mpeg", "audio/x-vorbis+ogg", "audio/flac",
                                       "audio/x-wav"};
// The media center's entry as the distribution's package installs it, then as the Flatpak does.
constexpr const char* kMediaCenterIds[] = {"kodi.desktop", "tv.kodi.Kodi.desktop"};

// Runs in the started program's process between fork and exec: only async-signal-safe calls.
// The server blocks its closing signals in every thread and a blocked mask survives exec, so
// the program would otherwise never see SIGTERM or Ctrl+C. Its own session keeps it out of
// the server's process group and terminal: a signal to the server's group, or the terminal
// closing, does not reach it. SIGPIPE is ignored by the server for itself only; other ignored
// signals came from whoever started the server (nohup) and stay as they are.
void detachChild(gpointer /*unused*/) {
  ::setsid();
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
}

// Followed through a process descriptor (pidfd): it becomes readable when the program ends, and
// unlike the process id it can never name a later process that was given the same number.
class PidfdProgram : public StartedProgram {
 public:
  explicit PidfdProgram(int pidfd) : pidfd_(pidfd) {}
  ~PidfdProgram() override { ::close(pidfd_); }
  PidfdProgram(const PidfdProgram&) = delete;
  PidfdProgram& operator=(const PidfdProgram&) = delete;

  bool running() override {
    pollfd ended{pidfd_, POLLIN, 0};
    return ::poll(&ended, 1, 0) == 0;
  }

 private:
  int pidfd_;
};

// A program that started but could not be followed (it had ended before it could be, or the
// kernel has no process descriptors): counted as ended.
class EndedProgram : public StartedProgram {
 public:
  bool running() override { return false; }
};

// GLib hands over the started program's own process id: without G_SPAWN_DO_NOT_REAP_CHILD it
// is the grandchild's, the intermediate process being reaped already.
void notePid(GDesktopAppInfo* /*info*/, GPid pid, gpointer data) {
  *static_cast<GPid*>(data) = pid;
}

std::string idOf(GAppInfo* info) {
  const char* id = g_app_info_get_id(info);
  return id ? id : "";
}

}  // namespace

std::string GioProgramLauncher::findMediaPlayer() {
  for (const char* type : kAudioTypes) {
    GAppInfo* info = g_app_info_get_default_for_type(type, FALSE);
    if (info == nullptr) continue;
    std::string id = idOf(info);
    g_object_unref(info);
    if (!id.empty()) return id;
  }
  debugOutput("No default application for audio files\n");
  return {};
}

std::string GioProgramLauncher::findMediaCenter() {
  for (const char* candidate : kMediaCenterIds) {
    // Returns nothing for an entry that is absent, hidden, or whose TryExec program is missing.
    GDesktopAppInfo* info = g_desktop_app_info_new(candidate);
    if (info == nullptr) continue;
    std::string id = idOf(G_APP_INFO(info));
    g_object_unref(info);
    if (!id.empty()) return id;
  }
  debugOutput("No media center application installed\n");
  return {};
}

std::unique_ptr<StartedProgram> GioProgramLauncher::launch(const char* id) {
  if (id == nullptr || *id == '\0') {
    debugOutput("No program to start\n");
    return nullptr;
  }
  GDesktopAppInfo* info = g_desktop_app_info_new(id);
  if (info == nullptr) {
    debugPrintf("Program %s not found\n", id);
    return nullptr;
  }
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the program through an intermediate process
  // that it reaps at once: the program is re-parented and never left as our zombie. No URIs:
  // the program gets no argument beyond its entry's own.
  GError* error = nullptr;
  GPid pid = 0;
  const gboolean started = g_desktop_app_info_launch_uris_as_manager(
      info, nullptr, nullptr, G_SPAWN_SEARCH_PATH, detachChild, nullptr, notePid, &pid, &error);
  g_object_unref(info);
  if (!started) {
    debugPrintf("Starting %s failed: %s\n", id, error ? error->message : "unknown error");
    g_clear_error(&error);
    return nullptr;
  }
  const int pidfd = pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
  if (pidfd < 0) return std::make_unique<EndedProgram>();
  return std::make_unique<PidfdProgram>(pidfd);
}

}  // namespace tw
