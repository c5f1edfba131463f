// The program started for real under umask 022: its own files are private by
// their own modes, and the umask stays the user's, so that what the user makes
// through the program (a download of the browser it starts, a folder made in
// the file chooser) gets the user's usual 0644 and 0755.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <thread>

#include "app.h"
#include "bridge/bridge.h"
#include "desktop.h"
#include "platform/platform.h"
#include "store/store.h"
#include "support/test_support.h"
#include "test_shell.h"
#include "update/update.h"

namespace qd {
namespace {

using NJ = nlohmann::json;
using testing::mode_of;
using testing::ScopedEnv;

bool wait_until(const std::function<bool()>& pred, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(ProgramFiles, PrivateUnderUmask022WhileWhatTheUserMakesIsNot) {
  auto& desktop = testing::RecordingDesktop::get();
  testing::TempDir dir;
  ScopedEnv fake("QUORIN_BRIDGE_FAKE", "1");
  ScopedEnv python("QUORIN_BRIDGE_PYTHON", testing::python_executable());
  ScopedEnv bridge_dir("QUORIN_BRIDGE_DIR", std::nullopt);
  ScopedEnv state("QUORIN_BRIDGE_STATE", (dir / "quorin-state.json").string());
  const mode_t old = ::umask(022);
  const auto data = dir / "home" / ".local" / "share" / "Quorin-Desk";

  // The start as run_app makes it.
  ASSERT_TRUE(platform::make_private(data).ok());
  {
    Runtime runtime(4, 2);
    App app(runtime, data, default_services(runtime, data));
    testing::TestEmitter emitter;
    ASSERT_TRUE(setup_app(app, emitter).ok());
    ASSERT_TRUE(wait_until(
        [&] { return bridge_state(*app.state()->bridge).kind == BridgeState::Kind::kAttached; },
        std::chrono::seconds(30)));
    auto saved = testing::send_call(app, "save_settings",
                                    NJ{{"settings", {{"ai", {{"proxy", ""}, {"use_proxy", false}}},
                                                     {"bridge", {{"progid", ""}, {"pid", 0}, {"python", ""}}}}}})
                     ->wait();
    ASSERT_TRUE(saved && saved->ok) << (saved ? saved->json : "");
    Message hi;
    hi.role = "user";
    hi.content = "Hi";
    ASSERT_TRUE(store_save_transcript(*app.state()->store, "c1", {hi}).ok());

    // The program's own: owner only.
    EXPECT_EQ(mode_of(data), 0700u);
    for (const char* name : {"app.db", "app.db-wal", "app.db-shm", "settings.json", "logs/bridge-stderr.log",
                             "logs/bridge-trace.jsonl"}) {
      EXPECT_EQ(mode_of(data / name), 0600u) << name;
    }
    EXPECT_EQ(mode_of(data / "logs"), 0700u);
    EXPECT_GT(std::filesystem::file_size(data / "logs" / "bridge-trace.jsonl"), 0u) << "the bridge writes it";
    // The user's own folders above it keep the usual modes.
    EXPECT_EQ(mode_of(dir / "home" / ".local" / "share"), 0755u);

    // The umask is still the user's.
    EXPECT_EQ(::umask(022), 022u);

    // A download of the browser started for the update's link.
    const size_t before = desktop.wait_saved(0).size();
    ASSERT_TRUE(open_url("https://127.0.0.1/releases/QuorinDesk-9.9.9.deb").ok());
    auto downloads = desktop.wait_saved(before + 1);
    ASSERT_EQ(downloads.size(), before + 1);
    for (const auto& f : downloads) EXPECT_EQ(mode_of(f), 0644u) << f;

    // A folder and a file made through the file chooser's code path (GIO).
    GFile* folder = g_file_new_for_path((dir / "Projects").c_str());
    ASSERT_TRUE(g_file_make_directory(folder, nullptr, nullptr));
    GFile* file = g_file_get_child(folder, "case.qpr");
    ASSERT_TRUE(g_file_replace_contents(file, "x", 1, nullptr, FALSE, G_FILE_CREATE_NONE, nullptr, nullptr, nullptr));
    g_object_unref(file);
    g_object_unref(folder);
    EXPECT_EQ(mode_of(dir / "Projects"), 0755u);
    EXPECT_EQ(mode_of(dir / "Projects" / "case.qpr"), 0644u);

    on_window_event(app, shell::WindowEvent::kDestroyed);
    runtime.shutdown();
  }
  ::umask(old);
}

}  // namespace
}  // namespace qd
