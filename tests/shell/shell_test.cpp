// The shell's decisions that need no window: origins, navigation, the
// microphone, answering calls once, and the data folder's fallback.
#include <sys/stat.h>
#include <unistd.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "shell/shell.h"
#include "support/test_support.h"

namespace qd {
namespace {

using shell::NavigationVerdict;

// Calls plain functions from the shell and platform code and compares their results with tables of
// expected values or with real folders made under a temporary path. The tests share no fixture or
// state, so they can run alone and in any order. URIs are first reduced to an origin, and that
// text is what the microphone rule compares with its list. The origin table expects scheme and
// host in lower case, user info dropped, the default port of http and https dropped, and an empty
// string where no usable host remains. The resolver tests collect answers through lambdas, while
// the icon test decodes its picture in memory.
TEST(ShellOriginTest, OriginOfUris) {
  const std::pair<std::string, std::string> cases[] = {
      {"quorin://localhost/index.html", "quorin://localhost"},
      {"QUORIN://LocalHost/x?y#z", "quorin://localhost"},
      {"quorin://localhost", "quorin://localhost"},
      {"quorin://localhost.evil.com/", "quorin://localhost.evil.com"},
      {"quorin://user@evil/", "quorin://evil"},
      {"http://localhost:1420/src", "http://localhost:1420"},
      {"https://example.com:443/a", "https://example.com"},
      {"about:blank", ""},
      {"data:text/html,x", ""},
      {"", ""},
      {"://x", ""},
      {"https://use@x.example@:443/", ""},
      {"http://:8080/", ""},
      {"quorin://@/", ""},
      {"https://x.example:443:443/a", ""},
      {"http://localhost:1420:80/", ""},
      {"http://[::1]:80/", "http://[::1]"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
  };
  for (const auto& [uri, origin] : cases) EXPECT_EQ(shell::origin_of(uri), origin) << uri;
}

// The new_window flag changes the verdict for the same kind of URI. The application's own page is
// allowed in place but refused as a new window, while a web link is refused in place and handed to
// the browser as a new window. A bare "https:" or "mailto:" with nothing behind it is refused too,
// so matching the scheme alone is not enough.
TEST(ShellNavigationTest, VerdictsForTheMainPageFramesAndNewWindows) {
  const std::string app = "quorin://localhost";
  struct Case {
    std::string uri;
    bool new_window;
    NavigationVerdict verdict;
  };
  const Case cases[] = {
      {"quorin://localhost/index.html", false, NavigationVerdict::kAllow},
      {"quorin://localhost/#/settings", false, NavigationVerdict::kAllow},
      {"about:blank", false, NavigationVerdict::kAllow},
      {"about:srcdoc", false, NavigationVerdict::kAllow},
      // Away from the application's origin: refused, whatever the scheme.
      {"https://example.com/", false, NavigationVerdict::kRefuse},
      {"quorin://other/index.html", false, NavigationVerdict::kRefuse},
      {"file:///etc/passwd", false, NavigationVerdict::kRefuse},  // a dropped file
      {"data:text/html,<script>1</script>", false, NavigationVerdict::kRefuse},
      {"books://localhost/a.png", false, NavigationVerdict::kRefuse},
      {"javascript:alert(1)", false, NavigationVerdict::kRefuse},
      // New windows: web and mail links go to the system browser, nothing else.
      {"https://example.com/docs", true, NavigationVerdict::kOpenInBrowser},
      {"http://example.com", true, NavigationVerdict::kOpenInBrowser},
      {"mailto:support@example.com", true, NavigationVerdict::kOpenInBrowser},
      {"HTTPS://EXAMPLE.COM", true, NavigationVerdict::kOpenInBrowser},
      {"quorin://localhost/index.html", true, NavigationVerdict::kRefuse},
      {"file:///etc/passwd", true, NavigationVerdict::kRefuse},
      {"javascript:alert(1)", true, NavigationVerdict::kRefuse},
      {"https:", true, NavigationVerdict::kRefuse},
      {"mailto:", true, NavigationVerdict::kRefuse},
      {"-https://x", true, NavigationVerdict::kRefuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::navigation_verdict(c.uri, c.new_window, app), c.verdict) << c.uri << " " << c.new_window;
  }
}

// The two flags are audio and then video. The result is true only for audio without video from an
// origin in the list. The empty origin, which origin_of returns for a URI without a usable host,
// is refused as well.
TEST(ShellMicrophoneTest, OnlyAudioOnlyForListedOrigins) {
  const std::vector<std::string> own{"quorin://localhost"};
  const std::vector<std::string> dev{"quorin://localhost", "http://localhost:1420"};
  EXPECT_TRUE(shell::allow_user_media("quorin://localhost", true, false, own));
  EXPECT_FALSE(shell::allow_user_media("quorin://localhost", false, true, own));  // camera
  EXPECT_FALSE(shell::allow_user_media("quorin://localhost", true, true, own));   // camera too
  EXPECT_FALSE(shell::allow_user_media("quorin://localhost", false, false, own));
  EXPECT_FALSE(shell::allow_user_media("http://localhost:1420", true, false, own));
  EXPECT_TRUE(shell::allow_user_media("http://localhost:1420", true, false, dev));
  EXPECT_FALSE(shell::allow_user_media("https://example.com", true, false, dev));
  EXPECT_FALSE(shell::allow_user_media("", true, false, own));
}

TEST(ShellResolverTest, AnswersOnceAndNeverLeavesACallHanging) {
  std::vector<std::pair<bool, std::string>> got;
  {
    shell::Resolver r([&got](bool ok, std::string json) { got.emplace_back(ok, std::move(json)); });
    // Copies share one answer: once the copy has answered, r reports answered() and its own
    // answer_text returns false without calling the lambda again.
    shell::Resolver copy = r;
    EXPECT_TRUE(copy.answer_text(true, "1"));
    EXPECT_FALSE(r.answer_text(false, "2"));
    EXPECT_TRUE(r.answered());
  }
  // This is checked after the block, when both resolvers are destroyed, so it also shows that
  // destruction adds no second answer to a call already answered.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::make_pair(true, std::string("1")));

  got.clear();
  { shell::Resolver dropped([&got](bool ok, std::string json) { got.emplace_back(ok, std::move(json)); }); }
  // The only resolver was destroyed unanswered, and that alone must call the lambda once, with ok
  // false. The expected text carries its own quotes because the answer is JSON.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].first);
  EXPECT_EQ(got[0].second, "\"The command ended without an answer.\"");
}

TEST(ShellResolverTest, RouteCallAnswersNotFound) {
  std::string answer;
  shell::CommandCall call;
  call.name = "nope";
  call.resolver = shell::Resolver([&answer](bool, std::string json) { answer = json; });
  // Returning false means that the handler does not know the name, and route_call then answers
  // itself. The handler takes the call by value and drops it, so a resolver must stay alive past
  // the handler. Otherwise the answer for a dropped call would come first and shut out the "not
  // found" text.
  shell::route_call([](shell::CommandCall) { return false; }, std::move(call));
  EXPECT_EQ(answer, "\"Command nope not found\"");
}

TEST(ShellDataDirTest, XdgThenHomeThenPrivateTemp) {
  testing::TempDir tmp;
  using platform::DataDirInputs;
  auto dir = [&](DataDirInputs in) {
    // The temporary folder is filled in here for each case, which is why the cases leave their
    // last field empty.
    in.temp_dir = tmp.path();
    return platform::app_data_dir_from(in);
  };
  EXPECT_EQ(dir({"/x/data", "/home/u", std::nullopt, {}}), "/x/data/Quorin-Desk");
  // A relative XDG path is passed over in favour of the home folder, and so is an empty one in the
  // next case.
  EXPECT_EQ(dir({"relative/data", "/home/u", std::nullopt, {}}), "/home/u/.local/share/Quorin-Desk");
  EXPECT_EQ(dir({"", "/home/u", std::nullopt, {}}), "/home/u/.local/share/Quorin-Desk");
  EXPECT_EQ(dir({std::nullopt, std::nullopt, "/home/pw", {}}), "/home/pw/.local/share/Quorin-Desk");

  // No home at all: a private per-user folder under the temporary folder.
  auto fallback = dir({std::nullopt, "", std::nullopt, {}});
  EXPECT_EQ(fallback.filename(), "Quorin-Desk");
  struct stat st;
  // lstat does not follow links, so a symbolic link in this place would fail the folder check
  // instead of passing as its target.
  ASSERT_EQ(lstat(fallback.parent_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(fallback.parent_path().parent_path(), tmp.path());
  // A second run finds the same folder.
  EXPECT_EQ(dir({std::nullopt, std::nullopt, std::nullopt, {}}), fallback);
}

TEST(ShellDataDirTest, AFolderPlantedByOthersIsNotUsed) {
  testing::TempDir tmp;
  // The fallback checks below mean something only if this is the name that app_data_dir_from tries
  // first, so the two must change together.
  const std::string name = "quorin-desk-" + std::to_string(geteuid());
  // Planted as a link to somewhere else, or left open to everyone: refused.
  std::filesystem::create_directory(tmp / "elsewhere");
  std::filesystem::create_directory_symlink(tmp / "elsewhere", tmp / name);
  EXPECT_FALSE(platform::private_dir(tmp.path(), name).ok());
  auto fallback = platform::app_data_dir_from({std::nullopt, std::nullopt, std::nullopt, tmp.path()});
  EXPECT_NE(fallback.parent_path(), tmp / name);
  EXPECT_EQ(fallback.parent_path().parent_path(), tmp.path());
  struct stat st;
  ASSERT_EQ(lstat(fallback.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // This removes the link itself and leaves its target, freeing the name for a real folder.
  std::filesystem::remove(tmp / name);
  std::filesystem::create_directory(tmp / name);
  // The mode is set separately because the umask would narrow the one given at creation.
  chmod((tmp / name).c_str(), 0777);
  EXPECT_FALSE(platform::private_dir(tmp.path(), name).ok());
  // Only root can give a folder away. The mode is put back to 0700 first, so ownership is the one
  // reason left to refuse, and the error text confirms it.
  if (geteuid() == 0) {
    chmod((tmp / name).c_str(), 0700);
    ASSERT_EQ(chown((tmp / name).c_str(), 65534, 65534), 0);
    auto r = platform::private_dir(tmp.path(), name);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("belongs to another user"), std::string::npos);
  }
}

// The window icon embedded at build time is the logo as a 256-pixel PNG
// with transparent corners (a rounded tile).
TEST(ShellWindowIconTest, EmbeddedLogoIsA256PixelPng) {
  const std::string_view png = shell::logo_png();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  ASSERT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr));
  // Closing makes the loader finish decoding, and it fails if the picture is cut short, so it must
  // come before the pixbuf is read.
  ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
  // The loader owns this pixbuf. Both icon and px are valid only until the loader is released at
  // the end.
  GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 256);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 256);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(icon));
  const guchar* px = gdk_pixbuf_get_pixels(icon);
  // Rows may be padded, so offsets use the stride and not width times 4. With a stride of 1024,
  // the middle alpha byte is at 128 * 1024 + 128 * 4 + 3 = 131587.
  const int stride = gdk_pixbuf_get_rowstride(icon);
  EXPECT_EQ(px[3], 0);                                // a corner
  EXPECT_EQ(px[128 * stride + 128 * 4 + 3], 255);     // the middle
  g_object_unref(loader);
}

TEST(ShellBrowserLinkTest, OnlyWebAndMailLinks) {
  EXPECT_TRUE(platform::is_browser_link("https://quorin.example/download"));
  EXPECT_TRUE(platform::is_browser_link("mailto:a@b.c"));
  EXPECT_FALSE(platform::is_browser_link("file:///tmp/x"));
  EXPECT_FALSE(platform::is_browser_link("ftp://x"));
  EXPECT_FALSE(platform::is_browser_link("--help"));
  // open_in_browser refuses such a link itself, so a caller that did not ask is_browser_link first
  // still gets an error.
  EXPECT_FALSE(platform::open_in_browser("javascript:1").ok());
}

}  // namespace
}  // namespace qd
