// open_url through the desktop's default handler, with a recording handler
// registered for https in private XDG folders; voice_typing's answer.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "update_test_util.h"

namespace qd {
namespace {

using testing::TempDir;

// The desktop's view of applications, read once per process by GIO: a
// recording "browser" that handles https only.
class Desktop {
 public:
  static Desktop& get() {
    static Desktop d;
    return d;
  }
  std::filesystem::path log() const { return dir_ / "opened.log"; }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Waits until the handler wrote `n` lines or the time is up.
  std::vector<std::string> wait_lines(size_t n) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (lines().size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return lines();
  }

 private:
  Desktop() {
    std::filesystem::create_directories(dir_ / "data" / "applications");
    std::filesystem::create_directories(dir_ / "config");
    std::filesystem::create_directories(dir_ / "system");
    const auto script = dir_ / "record.sh";
    // Slow on purpose: open_url must answer before the handler has finished.
    testing::write_file(script,
                        "#!/bin/sh\nsleep 0.5\n{ echo \"argc=$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; "
                        "done; } >> '" +
                            log().string() + "'\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // It also takes the kinds of link open_url refuses, so that a refused
    // link that was started all the same shows in the log.
    const std::string kinds[] = {"x-scheme-handler/https", "x-scheme-handler/javascript", "x-scheme-handler/mailto",
                                 "x-scheme-handler/ftp", "text/plain", "application/octet-stream"};
    std::string mime_types, defaults;
    for (const auto& kind : kinds) {
      mime_types += kind + ";";
      defaults += kind + "=qd-recorder.desktop\n";
    }
    testing::write_file(dir_ / "data" / "applications" / "qd-recorder.desktop",
                        "[Desktop Entry]\nType=Application\nName=Recording browser\nExec=" + script.string() +
                            " %u\nMimeType=" + mime_types + "\nNoDisplay=true\n");
    testing::write_file(dir_ / "config" / "mimeapps.list", "[Default Applications]\n" + defaults);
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

// Children of this process in the given state ("Z": ended, never reaped), or
// in any other state when `other` is set.
int children(const std::string& wanted, bool other = false) {
  int count = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  const std::string me = std::to_string(getpid());
  while (dirent* e = readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == me && ((state == wanted) != other)) ++count;
  }
  closedir(proc);
  return count;
}

int zombie_children() { return children("Z"); }
int running_children() { return children("Z", true); }

// Waits until `pred` holds; false when it never did within the limit.
bool wait_until(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The log's lines from `from` on.
std::vector<std::string> tail(const std::vector<std::string>& lines, size_t from) {
  return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end());
}

TEST(update_Desktop, OpenUrlHandsTheLinkToTheDefaultHandlerAsOneArgument) {
  Desktop& d = Desktop::get();
  // The log is shared by the whole process: this test reads its own lines.
  const size_t before = d.lines().size();
  const std::string url = "https://127.0.0.1:8443/dl/Quorin Desk 0.7.0.msi?a=1&b='x' \"y\";$(id)";
  auto start = std::chrono::steady_clock::now();
  Status st = open_url(url);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_LT(took, std::chrono::milliseconds(500));  // not waited for
  EXPECT_EQ(tail(d.wait_lines(before + 2), before), (std::vector<std::string>{"argc=1", url}));
  // Once nothing this process started is still running, a handler (or an
  // intermediate) that was not reaped would be left as a zombie.
  EXPECT_TRUE(wait_until([] { return running_children() == 0; }));
  EXPECT_EQ(zombie_children(), 0);
  // The detector itself sees an unreaped child.
  pid_t child = fork();
  if (child == 0) _exit(0);
  EXPECT_TRUE(wait_until([] { return zombie_children() == 1; }));
  waitpid(child, nullptr, 0);
}

TEST(update_Desktop, OpenWebsiteOpensTheSiteTheBuildNames) {
  // A build that names a site hands it to the desktop's browser.
  Desktop& d = Desktop::get();
  size_t before = d.lines().size();
  auto r = open_website_at("https://www.example.org/quorin", open_url);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->is_null());
  auto lines = d.wait_lines(before + 2);
  ASSERT_EQ(lines.size(), before + 2);
  EXPECT_EQ(lines.back(), "https://www.example.org/quorin");
  // The opener's error is the command's.
  auto failed = open_website_at("https://www.example.org/", [](const std::string& url) -> Status {
    return err("Could not open " + url + ": no browser");
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Could not open https://www.example.org/: no browser");
}

TEST(update_Desktop, ABuildWithoutAWebSiteOpensNothing) {
  // The default build names none: the command says so and starts nothing.
  EXPECT_EQ(website_url(), "");
  EXPECT_FALSE(website_configured());
  int opened = 0;
  for (std::string_view url : {"", "  "}) {
    auto r = open_website_at(url, [&opened](const std::string&) {
      ++opened;
      return ok_status();
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "This build has no web site.");
  }
  EXPECT_EQ(opened, 0);
  auto r = open_website();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "This build has no web site.");
}

TEST(update_Desktop, OnlyWebLinksAreOpened) {
  Desktop& d = Desktop::get();
  const size_t before = d.lines().size();
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "mailto:a@b.example", "ftp://host/x",
                          "/usr/bin/xterm", "", " https://x/"}) {
    Status st = open_url(url);
    ASSERT_FALSE(st.ok()) << url;
    EXPECT_EQ(st.error(), "Could not open " + std::string(url) + ": only http and https links are opened");
  }
  // The handler takes every refused kind too. Links are started in order, so
  // any refused link started all the same would show before this one.
  const std::string after = "https://127.0.0.1/after-the-refused-links";
  ASSERT_TRUE(open_url(after).ok());
  EXPECT_EQ(tail(d.wait_lines(before + 2), before), (std::vector<std::string>{"argc=1", after}));
}

TEST(update_Desktop, NoHandlerIsAnError) {
  Desktop::get();
  // Nothing handles plain http in this desktop.
  Status st = open_url("http://127.0.0.1/x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().rfind("Could not open http://127.0.0.1/x: ", 0), 0u) << st.error();
  EXPECT_GT(st.error().size(), std::string("Could not open http://127.0.0.1/x: ").size());
  RecordProperty("error", st.error());
}

TEST(update_Desktop, VoiceTypingFailsHonestly) {
  auto r = voice_typing();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kVoiceTypingUnavailable);
  // It names the recording control by its label, the only voice control the
  // page offers where voice typing is missing.
  EXPECT_NE(r.error().find("\"Online voice recognition\""), std::string::npos) << r.error();
  EXPECT_EQ(r.error().find("microphone button"), std::string::npos) << r.error();
  // The check says so beforehand, so the page can leave the control out.
  EXPECT_FALSE(voice_typing_available());
  EXPECT_EQ(json::dump(voice_typing_check()), "{\"available\":false}");
}

}  // namespace
}  // namespace qd
