#include "platform/gio/gio_program_launcher.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <signal.h>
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

bool GioProgramLauncher::launch(const char* id) {
  if (id == nullptr || *id == '\0') {
    debugOutput("No program to start\n");
    return false;
  }
  GDesktopAppInfo* info = g_desktop_app_info_new(id);
  if (info == nullptr) {
    debugPrintf("Program %s not found\n", id);
    return false;
  }
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the program through an intermediate process
  // that it reaps at once: the program is re-parented and never left as our zombie. No URIs:
  // the program gets no argument beyond its entry's own.
  GError* error = nullptr;
  const gboolean started = g_desktop_app_info_launch_uris_as_manager(
      info, nullptr, nullptr, G_SPAWN_SEARCH_PATH, detachChild, nullptr, nullptr, nullptr, &error);
  if (!started) {
    debugPrintf("Starting %s failed: %s\n", id, error ? error->message : "unknown error");
    g_clear_error(&error);
  }
  g_object_unref(info);
  return started != FALSE;
}

}  // namespace tw
