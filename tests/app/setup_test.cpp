// The setup hook's order and failures, and the window-event listener, with
// fake module services standing in for the bridge, knowledge base and store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "test_shell.h"
#include "store/store.h"
#include "support/test_support.h"

namespace qd {
namespace {

using testing::TempDir;

// Stand-in handles: only their identity matters here.
template <typename T>
std::shared_ptr<T> fake_handle() {
  // Each instantiation has its own static byte, so every handle of one type T shares an address
  // and handles of different types differ. No T lives there, so the pointer must never be
  // dereferenced. The empty deleter keeps shared_ptr from freeing static storage.
  static char storage;
  return std::shared_ptr<T>(reinterpret_cast<T*>(&storage), [](T*) {});
}

// The fakes hold this by reference, so it has to outlive the App that owns them; each test
// declares it before the App for that reason.
struct Recorder {
  std::vector<std::string> steps;
  BridgeSettings bridge_settings;
  std::filesystem::path knowledge_dir, db_path;
};

// Each fake notes its step before it can fail, so a failed step still shows in `steps`. The two
// flags are copied into the lambdas, while `rec` is captured by reference.
AppServices fake_services(Recorder& rec, bool store_fails, bool bridge_fails = false) {
  AppServices s;
  s.new_bridge = [&rec](const BridgeSettings& b, shell::Emitter& emitter) {
    rec.steps.push_back("new_bridge");
    rec.bridge_settings = b;
    // Emitting here proves that setup_app hands its own emitter to the bridge's maker: the event
    // turns up in the test's TestEmitter.
    emitter.emit("bridge-state", json::Value{{"state", "starting"}});
    return fake_handle<Bridge>();
  };
  s.start_bridge = [&rec, bridge_fails](const std::shared_ptr<Bridge>&) -> Status {
    rec.steps.push_back("start_bridge");
    if (bridge_fails) return err("Could not start the QUORIN bridge");
    return ok_status();
  };
  s.spawn_watchdog = [&rec](Runtime&, const std::shared_ptr<Bridge>&) { rec.steps.push_back("watchdog"); };
  s.new_knowledge = [&rec](const std::filesystem::path& dir) {
    rec.steps.push_back("knowledge");
    rec.knowledge_dir = dir;
    return fake_handle<KnowledgeBase>();
  };
  s.open_store = [&rec, store_fails](const std::filesystem::path& db) -> Result<std::shared_ptr<Store>> {
    rec.steps.push_back("open_store");
    rec.db_path = db;
    if (store_fails) return err("unable to open database file");
    return fake_handle<Store>();
  };
  s.stop_bridge = [&rec](Bridge&) { rec.steps.push_back("stop_bridge"); };
  return s;
}

TEST(AppSetupTest, StepsRunInOrderAndRegisterTheState) {
  TempDir dir;
  // Written before setup_app runs, because the pid has to travel from this file into the settings
  // that new_bridge receives and into the registered state.
  testing::write_file(dir / "settings.json", R"({"bridge": {"pid": 1234}})");
  Runtime runtime(1, 1);
  Recorder rec;
  // A bridge that does not start leaves start-up going.
  App app(runtime, dir.path(), fake_services(rec, /*store_fails=*/false, /*bridge_fails=*/true));
  testing::TestEmitter emitter;
  ASSERT_TRUE(setup_app(app, emitter).ok());
  EXPECT_EQ(rec.steps,
            (std::vector<std::string>{"new_bridge", "start_bridge", "watchdog", "knowledge", "open_store"}));
  EXPECT_EQ(rec.bridge_settings.pid, 1234u);
  EXPECT_EQ(rec.knowledge_dir, dir.path() / "knowledge");
  EXPECT_EQ(rec.db_path, dir.path() / "app.db");
  // Exactly one event, the one new_bridge emits: the failed start_bridge adds none.
  ASSERT_EQ(emitter.events.size(), 1u);
  EXPECT_EQ(emitter.events[0].first, "bridge-state");

  auto state = app.state();
  ASSERT_NE(state, nullptr);
  EXPECT_NE(state->bridge, nullptr);
  EXPECT_NE(state->store, nullptr);
  EXPECT_EQ(state->settings.get().bridge.pid, 1234u);

  // The window's end stops the bridge; other events never reach here.
  on_window_event(app, shell::WindowEvent::kDestroyed);
  // The last step was "open_store" until now, so a listener that did nothing would fail here.
  EXPECT_EQ(rec.steps.back(), "stop_bridge");
}

// open_store is the last step, so the bridge already exists when it fails. setup_app must then
// stop that bridge itself, since no state is registered through which the window's end could reach
// it.
TEST(AppSetupTest, StoreFailureStopsTheBridgeAndRegistersNothing) {
  TempDir dir;
  Runtime runtime(1, 1);
  Recorder rec;
  App app(runtime, dir.path(), fake_services(rec, /*store_fails=*/true));
  testing::TestEmitter emitter;
  Status st = setup_app(app, emitter);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "unable to open database file");
  // No orphan bridge process outlives the failed start.
  EXPECT_EQ(rec.steps.back(), "stop_bridge");
  EXPECT_EQ(app.state(), nullptr);
  on_window_event(app, shell::WindowEvent::kDestroyed);  // nothing registered: nothing to stop
  // The single stop comes from setup_app; a second would mean that the window event acted without
  // a registered state.
  EXPECT_EQ(std::count(rec.steps.begin(), rec.steps.end(), "stop_bridge"), 1);
}

TEST(AppSetupTest, BrokenSettingsGiveDefaults) {
  TempDir dir;
  // The JSON is well formed but the pid is negative. Setup still succeeds, and the bridge gets
  // default settings rather than an error.
  testing::write_file(dir / "settings.json", "{\"bridge\": {\"pid\": -1}}");
  Runtime runtime(1, 1);
  Recorder rec;
  App app(runtime, dir.path(), fake_services(rec, false));
  testing::TestEmitter emitter;
  ASSERT_TRUE(setup_app(app, emitter).ok());
  EXPECT_EQ(rec.bridge_settings, BridgeSettings{});
}

// Test commands are reachable by the page under automation: a count is capped
// so that one call cannot queue an unbounded number of messages.
TEST(AppTestCommands, StreamCountIsCapped) {
  TempDir dir;
  Runtime runtime(2, 1);
  // The services are left empty: setup_app still succeeds, and the stream command needs none of
  // them.
  App app(runtime, dir.path(), AppServices{}, /*automation=*/true);
  testing::TestEmitter emitter;
  ASSERT_TRUE(setup_app(app, emitter).ok());
  // The cap is inclusive: 100000 is accepted, and 100001 below is the first count refused.
  auto at_cap = testing::send_call(app, "qd_test_stream",
                                   json::Value::parse(R"({"count":100000,"onEvent":{"__channel":1}})"));
  auto reply = at_cap->wait();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->json, "100000");
  // Read only after the answer has come, so every message must be delivered by the time the call
  // is answered or soon enough to be counted here.
  EXPECT_EQ(at_cap->events().size(), 100000u);
  // The second count is 2^64 - 1, the largest unsigned 64-bit value. The error must repeat it
  // digit for digit, which a detour through a double would not allow.
  for (const char* count : {"100001", "18446744073709551615"}) {
    auto over = testing::send_call(
        app, "qd_test_stream",
        json::Value::parse(std::string(R"({"count":)") + count + R"(,"onEvent":{"__channel":2}})"));
    reply = over->wait();
    ASSERT_TRUE(reply.has_value()) << count;
    EXPECT_FALSE(reply->ok);
    // The reply holds JSON text, so the expected message is dumped too, which adds the quotes and
    // escapes.
    EXPECT_EQ(reply->json, json::dump(json::Value("invalid args `count` for command `qd_test_stream`: at most 100000 "
                                                  "messages, not " + std::string(count))));
    // The count is checked before anything is sent: a refused call delivers no message, not even
    // the first 100000.
    EXPECT_TRUE(over->events().empty());
  }
}

mode_t mode_of(const std::filesystem::path& p) {
  // Zeroed first, so a failed stat records a test failure and yields mode 0 instead of an
  // indeterminate value. The mask drops the file type and keeps the permission, set-id and sticky
  // bits.
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The conversations are private whatever the umask: the folder the store
// makes, app.db and the files SQLite keeps beside it.
TEST(AppPrivateFiles, StoreFilesAreOwnerOnlyUnderUmask022) {
  TempDir dir;
  // The umask belongs to the whole process, so the old value is kept to be put back. Under 022 the
  // usual creation modes 0666 and 0777 become 0644 and 0755, so 0600 and 0700 can only come from
  // the store's own care.
  const mode_t old = ::umask(022);
  auto store = store_open(dir / "data" / "app.db");
  ASSERT_TRUE(store.ok()) << store.error();
  // `store` stays open to the end of the test, because SQLite normally removes the -wal and -shm
  // files when the last connection closes.
  ASSERT_TRUE(store_save_transcript(**store, "c1", {}).ok());
  ::umask(old);
  EXPECT_EQ(mode_of(dir / "data"), 0700u);
  for (const char* name : {"app.db", "app.db-wal", "app.db-shm"}) {
    ASSERT_TRUE(std::filesystem::exists(dir / "data" / name)) << name;
    EXPECT_EQ(mode_of(dir / "data" / name), 0600u) << name;
  }
}

TEST(AppPrivateFiles, AnOlderOpenDatabaseIsNarrowedAndADamagedOneLeftAlone) {
  TempDir dir;
  {
    auto store = store_open(dir / "app.db");
    ASSERT_TRUE(store.ok());
  }
  // The results of chmod are ignored: a -wal or -shm file that went away with the first store is
  // no failure.
  for (const char* name : {"app.db", "app.db-wal", "app.db-shm"}) ::chmod((dir / name).c_str(), 0644);
  {
    auto store = store_open(dir / "app.db");
    ASSERT_TRUE(store.ok());
    // Checked while the second store is still open, so that the files beside app.db exist.
    for (const char* name : {"app.db", "app.db-wal", "app.db-shm"}) EXPECT_EQ(mode_of(dir / name), 0600u) << name;
  }

  TempDir damaged;
  // These 8192 equal bytes lack the header that starts an SQLite file, so opening must fail as
  // "not a database".
  const std::string junk(8192, '\x5a');
  testing::write_file(damaged / "app.db", junk);
  ::chmod((damaged / "app.db").c_str(), 0644);
  auto store = store_open(damaged / "app.db");
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error(), "Database error: file is not a database");
  // Neither content nor mode may change: the file is not recreated, and the narrowing to 0600 is
  // not applied to a file that fails to open.
  EXPECT_EQ(testing::read_file(damaged / "app.db"), junk);
  EXPECT_EQ(mode_of(damaged / "app.db"), 0644u);
}

TEST(AppMicrophoneOrigins, OwnOriginAndADevelopmentServerOnlyWhenConfigured) {
  EXPECT_EQ(microphone_origins(std::nullopt), (std::vector<std::string>{"quorin://localhost"}));
  // The configured address ends in a slash but an origin has no path, so the slash must be gone
  // from the result.
  EXPECT_EQ(microphone_origins(std::string("http://localhost:1420/")),
            (std::vector<std::string>{"quorin://localhost", "http://localhost:1420"}));
}

}  // namespace
}  // namespace qd
