// A desktop of our own for the tests of one program: a recording "browser"
// is the default handler of https and mailto links. GIO reads the desktop's
// view of applications once per process, so every test of the program uses
// this one, made before the first link is opened.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace qd::testing {

class RecordingDesktop {
 public:
  static RecordingDesktop& get() {
    static RecordingDesktop d;
    return d;
  }
  // Each opened link: one file in saved/ that the handler made (as a browser
  // saves a download), holding its argument count and arguments.
  std::filesystem::path saved() const { return dir_ / "saved"; }
  // The files the handler made, waiting until there are `n` or the time is up.
  std::vector<std::filesystem::path> wait_saved(size_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    std::vector<std::filesystem::path> out;
    while (true) {
      out.clear();
      for (const auto& e : std::filesystem::directory_iterator(saved())) {
        if (e.path().extension() != ".part") out.push_back(e.path());
      }
      if (out.size() >= n || std::chrono::steady_clock::now() > deadline) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  RecordingDesktop() {
    std::filesystem::create_directories(dir_ / "data" / "applications");
    std::filesystem::create_directories(dir_ / "config");
    std::filesystem::create_directories(dir_ / "system");
    std::filesystem::create_directories(saved());
    const auto script = dir_ / "browser.sh";
    write_file(script,
               "#!/bin/sh\nf='" + saved().string() + "'/$$\n"
               "{ echo \"argc=$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$f.part\"\n"
               "mv \"$f.part\" \"$f\"\n");
    ::chmod(script.c_str(), 0755);
    write_file(dir_ / "data" / "applications" / "qd-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Recording browser\nExec=" + script.string() +
                   " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;\nNoDisplay=true\n");
    write_file(dir_ / "config" / "mimeapps.list",
               "[Default Applications]\nx-scheme-handler/https=qd-browser.desktop\n"
               "x-scheme-handler/mailto=qd-browser.desktop\n");
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    setenv("XDG_DATA_DIRS", (dir_ / "system").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (dir_ / "system").c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("DISPLAY");
    setenv("GIO_USE_VFS", "local", 1);
  }
  TempDir dir_;
};

inline mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

}  // namespace qd::testing
