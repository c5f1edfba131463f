// The platform layer's private folders and files, whatever the user's umask,
// and the one opener of outside programs, which leaves the umask the user's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "desktop.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace qd {
namespace {

using testing::mode_of;
using testing::TempDir;

// Sets the process's umask for the life of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

mode_t current_umask() {
  const mode_t m = ::umask(022);
  ::umask(m);
  return m;
}

TEST(PlatformPrivateFiles, OwnFoldersAndFilesArePrivateWhateverTheUmask) {
  for (mode_t mask : {0000, 0022, 0027}) {
    SCOPED_TRACE(mask);
    TempDir tmp;
    ScopedUmask scoped(mask);

    const auto data = tmp / "share" / "Quorin-Desk";
    ASSERT_TRUE(platform::make_private(data).ok());
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(tmp / "share"), 0777u & ~mask) << "a parent is the user's own folder";
    EXPECT_EQ(current_umask(), mask) << "the umask stays the user's";

    const auto logs = tmp / "a" / "b" / "logs";
    ASSERT_TRUE(platform::create_private_dir(logs).ok());
    EXPECT_EQ(mode_of(logs), 0700u);
    EXPECT_EQ(mode_of(tmp / "a" / "b"), 0777u & ~mask);

    auto fd = platform::open_private_file(logs / "x.log", O_WRONLY | O_APPEND);
    ASSERT_TRUE(fd.ok()) << fd.error();
    ASSERT_EQ(::write(*fd, "one\n", 4), 4);
    ::close(*fd);
    EXPECT_EQ(mode_of(logs / "x.log"), 0600u);
  }
}

TEST(PlatformPrivateFiles, WhatAnOlderVersionLeftOpenIsNarrowed) {
  TempDir tmp;
  ScopedUmask scoped(022);
  const auto data = tmp / "Quorin-Desk";
  std::filesystem::create_directory(data);
  ::chmod(data.c_str(), 0755);
  ASSERT_TRUE(platform::make_private(data).ok());
  EXPECT_EQ(mode_of(data), 0700u);

  // A folder of our own made earlier is left as it is by create_private_dir;
  // a file is narrowed when it is opened again, and keeps what it held.
  std::filesystem::create_directory(data / "logs");
  ::chmod((data / "logs").c_str(), 0755);
  ASSERT_TRUE(platform::create_private_dir(data / "logs").ok());
  EXPECT_EQ(mode_of(data / "logs"), 0755u);
  testing::write_file(data / "logs" / "x.log", "old\n");
  ::chmod((data / "logs" / "x.log").c_str(), 0644);
  auto fd = platform::open_private_file(data / "logs" / "x.log", O_WRONLY | O_APPEND);
  ASSERT_TRUE(fd.ok());
  ASSERT_EQ(::write(*fd, "new\n", 4), 4);
  ::close(*fd);
  EXPECT_EQ(mode_of(data / "logs" / "x.log"), 0600u);
  EXPECT_EQ(testing::read_file(data / "logs" / "x.log"), "old\nnew\n");

  // What stands in a folder's place is reported.
  testing::write_file(tmp / "file", "x");
  auto in_place = platform::make_private(tmp / "file");
  ASSERT_FALSE(in_place.ok());
  EXPECT_EQ(in_place.error(), "cannot create " + (tmp / "file").string() + ": Not a directory");
  EXPECT_EQ(platform::create_private_dir(tmp / "file" / "logs").error(), "Not a directory");
  auto no_file = platform::open_private_file(tmp / "missing" / "x.log", O_WRONLY);
  ASSERT_FALSE(no_file.ok());
  EXPECT_EQ(no_file.error(), ENOENT);
}

// The handler gets the link as one argument, never as shell text, is not
// waited for, and runs under the user's umask: what it saves is 0644 under
// umask 022.
TEST(PlatformOpener, TheHandlerGetsTheLinkAndTheUsersUmask) {
  auto& desktop = testing::RecordingDesktop::get();
  ScopedUmask scoped(022);
  const std::string web = "https://127.0.0.1:8443/dl/Quorin Desk.msi?a='c'&d=\"$(touch pwned)\"`id`;e";
  const std::string mail = "mailto:support@quorin.example?subject=Hello there";
  const size_t before = desktop.wait_saved(0).size();
  ASSERT_TRUE(platform::open_in_browser(web).ok());
  ASSERT_TRUE(platform::open_in_browser(mail).ok());
  auto saved = desktop.wait_saved(before + 2);
  ASSERT_EQ(saved.size(), before + 2);
  std::vector<std::string> seen;
  for (const auto& f : saved) {
    seen.push_back(testing::read_file(f));
    EXPECT_EQ(mode_of(f), 0644u) << f;
  }
  EXPECT_NE(std::find(seen.begin(), seen.end(), "argc=1\n" + web + "\n"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "argc=1\n" + mail + "\n"), seen.end());
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST(PlatformOpener, RefusalsAndAMissingHandlerAreErrors) {
  testing::RecordingDesktop::get();
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://host/x", "--help", "https:", ""}) {
    auto st = platform::open_in_browser(url);
    ASSERT_FALSE(st.ok()) << url;
    EXPECT_EQ(st.error(), "Could not open " + std::string(url) + ": only web and mail links are opened");
  }
  EXPECT_FALSE(platform::open_in_browser(std::string("https://x/\0y", 11)).ok());
  // Nothing handles plain http on this desktop.
  auto st = platform::open_in_browser("http://127.0.0.1/x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().rfind("Could not open http://127.0.0.1/x: ", 0), 0u) << st.error();
  EXPECT_GT(st.error().size(), std::string("Could not open http://127.0.0.1/x: ").size());
}

}  // namespace
}  // namespace qd
