#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tw::test {

// A desktop made of stand-in entries under `root`, for the launch tests: a share folder for
// XDG_DATA_DIRS, a home data folder for XDG_DATA_HOME and a config folder with a mimeapps.list
// for XDG_CONFIG_HOME. Every entry runs a copy of the stand-in program, which leaves one
// launched.<pid> file per start in `root`.
class StandInDesktop {
 public:
  // `standIn` is the stand-in program's source; `withMediaCenter` adds kodi.desktop.
  StandInDesktop(const std::string& root, const std::string& standIn, bool withMediaCenter)
      : root_(root) {
    for (const char* folder : {"/share", "/share/applications", "/home", "/home/applications",
                               "/config", "/config-dirs"})
      ::mkdir((root + folder).c_str(), 0755);
    program_ = root + "/standin.sh";
    write(program_, read(standIn));
    ::chmod(program_.c_str(), 0755);
    // A shell would expand "$HOME"; the launcher must hand it over as it stands. %U stays
    // empty: no file is ever passed.
    entry(root + "/share/applications/tw-player.desktop", program_ + " --literal \"\\\\$HOME\" %U",
          "audio/mpeg;audio/flac;");
    entry(root + "/share/applications/aaa-other-player.desktop", program_ + " --other",
          "audio/mpeg;");
    // An entry left behind by a program that is gone.
    entry(root + "/share/applications/tw-broken.desktop", "/nonexistent/tw-program", "");
    if (withMediaCenter)
      entry(root + "/home/applications/kodi.desktop", program_ + " --center", "");
    write(root + "/config/mimeapps.list",
          "[Default Applications]\naudio/mpeg=tw-player.desktop;\n");
  }

  // The variables a process needs to see only this desktop.
  std::map<std::string, std::string> environment() const {
    return {{"XDG_DATA_DIRS", root_ + "/share"},
            {"XDG_DATA_HOME", root_ + "/home"},
            {"XDG_CONFIG_HOME", root_ + "/config"},
            {"XDG_CONFIG_DIRS", root_ + "/config-dirs"}};
  }

  // One map per start of the stand-in: "pid", "sid", "parent", "blocked", "ignored", "argc",
  // and "args" (the arguments joined by '|').
  std::vector<std::map<std::string, std::string>> launches() const {
    std::vector<std::map<std::string, std::string>> found;
    DIR* folder = ::opendir(root_.c_str());
    if (folder == nullptr) return found;
    while (dirent* item = ::readdir(folder)) {
      std::string name = item->d_name;
      if (name.rfind("launched.", 0) != 0 || name.find(".part") != std::string::npos) continue;
      std::map<std::string, std::string> fields;
      std::istringstream lines(read(root_ + "/" + name));
      std::string line;
      while (std::getline(lines, line)) {
        size_t space = line.find(' ');
        std::string key = line.substr(0, space);
        std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        if (key == "arg")
          fields["args"] += (fields["args"].empty() ? "" : "|") + value;
        else
          fields[key] = value;
      }
      found.push_back(fields);
    }
    ::closedir(folder);
    return found;
  }

  // Waits until `count` starts are recorded and no copy of the stand-in still runs, so that an
  // extra start cannot be missed: a launch returns once its program has been executed, so every
  // start made by then either runs or has left its file.
  std::vector<std::map<std::string, std::string>> waitForLaunches(size_t count) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((launches().size() < count || standInsRunning()) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return launches();
  }

  // Whether a process runs the stand-in (its command line names the copy under `root`).
  bool standInsRunning() const {
    DIR* processes = ::opendir("/proc");
    if (processes == nullptr) return false;
    bool found = false;
    while (dirent* item = ::readdir(processes)) {
      if (item->d_name[0] < '0' || item->d_name[0] > '9') continue;
      std::string line = read(std::string("/proc/") + item->d_name + "/cmdline");
      for (char& c : line)
        if (c == '\0') c = ' ';
      if (line.find(program_) != std::string::npos) {
        found = true;
        break;
      }
    }
    ::closedir(processes);
    return found;
  }

  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  static void write(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  static void entry(const std::string& path, const std::string& exec, const std::string& types) {
    std::string text = "[Desktop Entry]\nType=Application\nName=Stand-in\nExec=" + exec + "\n";
    if (!types.empty()) text += "MimeType=" + types + "\n";
    write(path, text);
  }

  std::string root_;
  std::string program_;
};

}  // namespace tw::test
