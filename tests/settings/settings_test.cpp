/*
 * Checks how the settings record is read, validated, written and applied, using real files in
 * temporary folders. Expected records come from one helper and are compared whole, while saved
 * files are compared byte for byte with the text the serializer gives, itself pinned by literal
 * texts. Loading has no error result: a file that cannot be used gives the defaults, and it is the
 * next save that moves such a file aside. The command tests add a shared in-memory record and a
 * restart callback, and fix the order of a save: file first, then memory, then the bridge. Several
 * tests change the umask or file modes, which must be put back before an assertion can leave the
 * test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include "settings.h"
#include "support/test_support.h"

namespace qd {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The arguments follow the field order of the array form as well: [proxy, use_proxy] for ai, then
// [progid, pid, python] for bridge.
Settings make(std::string proxy, bool use_proxy, std::string progid, uint32_t pid, std::string python) {
  Settings s;
  s.ai.proxy = std::move(proxy);
  s.ai.use_proxy = use_proxy;
  s.bridge.progid = std::move(progid);
  s.bridge.pid = pid;
  s.bridge.python = std::move(python);
  return s;
}

// The record expected for a missing or refused file; kDefaultFile spells out its values.
const Settings kDefaults;

// Pins the layout literally: two-space indent, fixed key order, no newline at the end. A change in
// the serializer's format shows here even where other tests compare against its own output.
const char kDefaultFile[] =
    "{\n"
    "  \"ai\": {\n"
    "    \"proxy\": \"\",\n"
    "    \"use_proxy\": false\n"
    "  },\n"
    "  \"bridge\": {\n"
    "    \"progid\": \"\",\n"
    "    \"pid\": 0,\n"
    "    \"python\": \"\"\n"
    "  }\n"
    "}";

struct FileCase {
  const char* name;
  std::string text;
  Settings want;  // what load_settings gives (kDefaults for every refused file)
};

// settings.json texts and what the program starts with. A refused file gives
// the defaults for every field, never a partial record.
TEST(SettingsLoad, TableOfFiles) {
  // Arrays fill fields by position: [["p"]] sets proxy and leaves the rest at their defaults,
  // while a third element at the top level or in ai is refused. Unknown keys are skipped, but a
  // known key given twice is refused. pid must be a whole number from 0 to 4294967295, so
  // 4294967296 and -1 fail, and the valid proxy beside them is dropped too. Nothing is converted:
  // "1234" is no pid and 1 is no boolean. White space may surround the document, but a byte-order
  // mark may not precede it.
  const FileCase cases[] = {
      {"only pid", R"({"bridge": {"pid": 1234}})", make("", false, "", 1234, "")},
      {"every field",
       R"({"ai":{"proxy":"http://u:p@h:3128","use_proxy":true},"bridge":{"progid":"Quorin.App.2024","pid":77,"python":"C:\\py\\python.exe"}})",
       make("http://u:p@h:3128", true, "Quorin.App.2024", 77, "C:\\py\\python.exe")},
      {"empty object", "{}", kDefaults},
      {"white space around", " \n\t{}\r\n ", kDefaults},
      {"array form at every level", R"([["", true], ["", 0, ""]])", make("", true, "", 0, "")},
      {"short arrays take defaults", R"([["p"]])", make("p", false, "", 0, "")},
      {"empty array", "[]", kDefaults},
      {"mixed forms", R"({"ai": ["x", true], "bridge": {"python": "py"}})", make("x", true, "", 0, "py")},
      {"unknown keys ignored", R"({"extra": [1, {"a": null}], "ai": {"model": 5, "proxy": "p"}})",
       make("p", false, "", 0, "")},
      {"values kept as given", R"({"ai": {"proxy": "  http://h\u00e9:1 "}, "bridge": {"progid": " X "}})",
       make("  http://h\xC3\xA9:1 ", false, " X ", 0, "")},
      {"largest pid", R"({"bridge": {"pid": 4294967295}})", make("", false, "", 4294967295u, "")},
      // Refused: the whole file falls back to the defaults.
      {"pid -1", R"({"ai": {"proxy": "p"}, "bridge": {"progid": "Q", "pid": -1}})", kDefaults},
      {"pid too large", R"({"ai": {"proxy": "p"}, "bridge": {"pid": 4294967296}})", kDefaults},
      {"pid as digits", R"({"ai": {"proxy": "p"}, "bridge": {"pid": "1234"}})", kDefaults},
      {"pid fraction", R"({"bridge": {"pid": 1.5}})", kDefaults},
      {"pid null", R"({"bridge": {"pid": null}})", kDefaults},
      {"proxy null", R"({"ai": {"proxy": null}})", kDefaults},
      {"proxy number", R"({"ai": {"proxy": 5}})", kDefaults},
      {"use_proxy as text", R"({"ai": {"use_proxy": "true"}})", kDefaults},
      {"use_proxy as 1", R"({"ai": {"use_proxy": 1}})", kDefaults},
      {"ai null", R"({"ai": null})", kDefaults},
      {"bridge text", R"({"bridge": "x"})", kDefaults},
      {"top-level text", R"("settings")", kDefaults},
      {"top-level null", "null", kDefaults},
      {"duplicate record key", R"({"ai": {}, "ai": {}})", kDefaults},
      {"duplicate field", R"({"bridge": {"pid": 1, "pid": 2}})", kDefaults},
      {"too many elements", R"([[], [], 1])", kDefaults},
      {"too many inner elements", R"([["", false, 1]])", kDefaults},
      {"trailing comma", R"({"ai": {"proxy": "p"},})", kDefaults},
      {"trailing data", R"({"ai": {"proxy": "p"}} {})", kDefaults},
      {"byte-order mark", "\xEF\xBB\xBF{\"ai\": {\"proxy\": \"p\"}}", kDefaults},
      {"not UTF-8", "{\"ai\": {\"proxy\": \"\xFF\"}}", kDefaults},
      {"empty file", "", kDefaults},
      {"cut short", R"({"ai": {"proxy": "p")", kDefaults},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "settings.json", c.text);
    EXPECT_EQ(load_settings(dir.path()), c.want) << c.name;
    // Loading never touches the file.
    EXPECT_EQ(read_file(dir / "settings.json"), c.text) << c.name;
  }
}

// The caller gets the same record in all three situations and cannot tell them apart from a file
// that holds the defaults.
TEST(SettingsLoad, MissingFileOrFolderGivesDefaults) {
  TempDir dir;
  EXPECT_EQ(load_settings(dir.path()), kDefaults);
  EXPECT_EQ(load_settings(dir / "absent"), kDefaults);
  std::filesystem::create_directory(dir / "settings.json");  // unreadable as a file
  EXPECT_EQ(load_settings(dir.path()), kDefaults);
}

// The reasons the dispatcher puts into its invalid-argument text.
TEST(SettingsArgument, ReasonsForBadValues) {
  struct Case {
    json::Value value;
    const char* error;  // nullptr: reads fine
  };
  // The text names the level that failed: a wrong top level expects struct Settings, a wrong part
  // names its own struct, and a wrong field names the plain type. The found value is quoted by
  // kind, as in string "x" but integer `5`. In the second case ["q", 5] leaves python at its
  // default.
  const Case cases[] = {
      {json::Value::parse(R"({"ai": {"use_proxy": true}})"), nullptr},
      {json::Value::parse(R"([["p"], ["q", 5]])"), nullptr},
      {json::Value("x"), "invalid type: string \"x\", expected struct Settings"},
      {json::Value(5), "invalid type: integer `5`, expected struct Settings"},
      {json::Value(nullptr), "invalid type: null, expected struct Settings"},
      {json::Value::parse(R"({"ai": true})"), "invalid type: boolean `true`, expected struct AiSettings"},
      {json::Value::parse(R"({"bridge": "b"})"), "invalid type: string \"b\", expected struct BridgeSettings"},
      {json::Value::parse(R"({"ai": {"proxy": null}})"), "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    auto got = settings_from_value(c.value);
    if (c.error == nullptr) {
      EXPECT_TRUE(got.ok()) << c.value.dump() << ": " << (got.ok() ? "" : got.error());
    } else {
      ASSERT_FALSE(got.ok()) << c.value.dump();
      EXPECT_EQ(got.error(), c.error) << c.value.dump();
    }
  }
  auto both = settings_from_value(json::Value::parse(R"([["p", true], ["Q", 9, "py"]])"));
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(*both, make("p", true, "Q", 9, "py"));
}

TEST(SettingsFile, ExactBytes) {
  EXPECT_EQ(settings_file_text(kDefaults), kDefaultFile);
  // Non-ASCII stays UTF-8; quotes, backslashes and control characters are escaped.
  EXPECT_EQ(settings_file_text(make("http://\xC3\xBC:p\"w\\@h\n\x01", true, "Q.1", 4294967295u, "/usr/bin/python3")),
            "{\n"
            "  \"ai\": {\n"
            "    \"proxy\": \"http://\xC3\xBC:p\\\"w\\\\@h\\n\\u0001\",\n"
            "    \"use_proxy\": true\n"
            "  },\n"
            "  \"bridge\": {\n"
            "    \"progid\": \"Q.1\",\n"
            "    \"pid\": 4294967295,\n"
            "    \"python\": \"/usr/bin/python3\"\n"
            "  }\n"
            "}");
}

// The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type.
// EXPECT is used because ASSERT cannot stand in a function that returns a value; if stat fails,
// the zeroed struct gives mode 0.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(SettingsFile, WriteCreatesFolderAndReadsBack) {
  TempDir dir;
  // Neither folder exists yet, so the save has to create both levels; the blank in the name must
  // survive too.
  const auto app = dir / "nested/app data";
  const Settings s = make("proxy:8080", true, "Quorin.App", 4242, "py");
  ASSERT_TRUE(write_settings_file(app, s).ok());
  EXPECT_EQ(read_file(app / "settings.json"), settings_file_text(s));
  EXPECT_EQ(load_settings(app), s);
  EXPECT_FALSE(std::filesystem::exists(app / "settings.json.tmp"));
  // The proxy text may carry a password: owner only, even when an older
  // temporary file with a wider mode was left behind.
  EXPECT_EQ(mode_of(app / "settings.json"), 0600u);
  // The mode passed to open applies just to a file that open creates. A leftover at 0644 would
  // keep its mode, and carry it to settings.json, unless the save sets 0600 or starts a new file.
  write_file(app / "settings.json.tmp", "stale");
  ::chmod((app / "settings.json.tmp").c_str(), 0644);
  ASSERT_TRUE(write_settings_file(app, kDefaults).ok());
  EXPECT_EQ(mode_of(app / "settings.json"), 0600u);
  EXPECT_EQ(read_file(app / "settings.json"), kDefaultFile);
}

TEST(SettingsFile, UnknownKeysAreDroppedByTheNextSave) {
  TempDir dir;
  write_file(dir / "settings.json", R"({"ai": {"proxy": "p", "api_key": "k"}, "theme": "dark"})");
  // The loaded record has room for known fields alone, and the save writes from that record, so
  // api_key and theme are gone afterwards.
  Settings s = load_settings(dir.path());
  ASSERT_TRUE(write_settings_file(dir.path(), s).ok());
  EXPECT_EQ(read_file(dir / "settings.json"), settings_file_text(make("p", false, "", 0, "")));
}

TEST(SettingsFile, FailuresAnswerTheSystemText) {
  TempDir dir;
  // The temporary file's place is taken by a folder: opening it fails.
  std::filesystem::create_directory(dir / "settings.json.tmp");
  // Errors carry the bare system text with no path. A folder cannot be opened for writing, hence
  // EISDIR, and the failure must come before settings.json is made.
  auto st = write_settings_file(dir.path(), kDefaults);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), std::system_category().message(EISDIR));
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));

  // The application-data folder's place is taken by a file.
  write_file(dir / "blocked", "x");
  auto st2 = write_settings_file(dir / "blocked" / "app", kDefaults);
  ASSERT_FALSE(st2.ok());
  EXPECT_EQ(st2.error(), std::system_category().message(ENOTDIR));
}

// What the user had in a settings.json that does not read as settings is
// never lost: the first save moves it aside, says so once, and a later
// unreadable file replaces the kept copy.
TEST(SettingsFile, AnUnreadableFileIsKeptBeforeTheSaveReplacesIt) {
  // 2 + 1048575 = 1048577 bytes. The content is a valid empty object followed by blanks, so size
  // is the sole reason for refusing it.
  const std::string padded_over_limit = "{}" + std::string((1u << 20) - 1, ' ');  // 1 MiB + 1 byte
  const std::pair<const char*, std::string> cases[] = {
      {"not JSON", "{\"ai\": {\"proxy\": \"http://me:secret@h:1\"},"},
      {"bad field", R"({"bridge": {"pid": -1, "progid": "Mine"}})"},
      {"not UTF-8", "{\"ai\": {\"proxy\": \"\xFF\"}}"},
      {"over 1 MiB", padded_over_limit},
  };
  const Settings next = make("p", true, "", 7, "");
  for (const auto& [name, text] : cases) {
    TempDir dir;
    write_file(dir / "settings.json", text);
    EXPECT_EQ(load_settings(dir.path()), kDefaults) << name;

    ::testing::internal::CaptureStderr();
    // Standard error is captured around the save alone, so the count of newlines below means one
    // message for the whole save.
    ASSERT_TRUE(write_settings_file(dir.path(), next).ok()) << name;
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(dir / "settings.json.unreadable"), text) << name;
    EXPECT_EQ(read_file(dir / "settings.json"), settings_file_text(next)) << name;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << name << ": " << said;
    EXPECT_TRUE(said.starts_with("[settings] ")) << said;
    EXPECT_NE(said.find("settings.json.unreadable"), std::string::npos) << said;

    // Later saves replace a file of our own: nothing more is kept or said.
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(write_settings_file(dir.path(), kDefaults).ok()) << name;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << name;
    EXPECT_EQ(read_file(dir / "settings.json.unreadable"), text) << name;
  }

  // One copy: the newest unreadable file replaces the kept one.
  TempDir dir;
  // No load comes before these saves: write_settings_file itself examines the file it is about to
  // replace and does not depend on an earlier load_settings.
  write_file(dir / "settings.json", "first");
  ASSERT_TRUE(write_settings_file(dir.path(), next).ok());
  write_file(dir / "settings.json", "second");
  ASSERT_TRUE(write_settings_file(dir.path(), next).ok());
  EXPECT_EQ(read_file(dir / "settings.json.unreadable"), "second");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  // A directory iterator gives names in no fixed order. The full list also shows that no temporary
  // file or second copy stays behind.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"settings.json", "settings.json.unreadable"}));
}

TEST(SettingsFile, ReadableOrMissingFilesAreReplacedWithoutACopy) {
  // The null pointer stands for "no file". Its cast is needed because the elements of a braced
  // list in a range-for must all have one type.
  for (const char* text : {R"({"bridge": {"pid": 3}})", static_cast<const char*>(nullptr)}) {
    TempDir dir;
    if (text) write_file(dir / "settings.json", text);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(write_settings_file(dir.path(), kDefaults).ok());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.unreadable"));
  }
}

// The 1 MiB limit is checked before reading: a huge file costs nothing, and a
// pipe in the file's place never blocks the start.
TEST(SettingsLoad, SizeLimitAndFilesThatAreNotRegular) {
  TempDir dir;
  const std::string at_limit = R"({"bridge": {"pid": 5}})";
  // The text is 22 bytes, padded with 1048554 newlines to exactly 1048576. That size still loads,
  // so the limit is inclusive.
  write_file(dir / "settings.json", at_limit + std::string((1u << 20) - at_limit.size(), '\n'));
  EXPECT_EQ(load_settings(dir.path()).bridge.pid, 5u);

  // 64 GiB, sparse: reading it whole would take minutes and all memory.
  write_file(dir / "settings.json", at_limit);
  // Extending a file with truncate leaves a hole that takes no disk space. The shift is done in
  // off_t because 1 << 36 does not fit an int.
  ASSERT_EQ(::truncate((dir / "settings.json").c_str(), off_t{1} << 36), 0);
  EXPECT_EQ(load_settings(dir.path()), kDefaults);
  ASSERT_TRUE(write_settings_file(dir.path(), kDefaults).ok());
  // The full size shows that the old file was moved and not read or cut short on the way.
  EXPECT_EQ(std::filesystem::file_size(dir / "settings.json.unreadable"), uint64_t{1} << 36);
  std::filesystem::remove(dir / "settings.json.unreadable");

  // The save above put a regular file here, and mkfifo fails when the name is taken.
  std::filesystem::remove(dir / "settings.json");
  ASSERT_EQ(::mkfifo((dir / "settings.json").c_str(), 0600), 0);
  // Opening a pipe for reading normally waits for a writer, and there is none, so a plain open
  // would hang the test here.
  EXPECT_EQ(load_settings(dir.path()), kDefaults);
  ASSERT_TRUE(write_settings_file(dir.path(), kDefaults).ok());
  // The kept entry is still a pipe: it was renamed, not copied.
  EXPECT_TRUE(std::filesystem::is_fifo(dir / "settings.json.unreadable"));

  if (::geteuid() != 0) {  // root reads anything
    write_file(dir / "settings.json", at_limit);
    ::chmod((dir / "settings.json").c_str(), 0);
    EXPECT_EQ(load_settings(dir.path()), kDefaults);
    // Moving a file aside takes rights on its folder, not on the file, so a file with mode 0 can
    // still be kept. It retains that mode, which is why the test opens it up before reading it.
    ASSERT_TRUE(write_settings_file(dir.path(), kDefaults).ok());
    ::chmod((dir / "settings.json.unreadable").c_str(), 0600);
    EXPECT_EQ(read_file(dir / "settings.json.unreadable"), at_limit);
  }
}

TEST(SettingsFile, ACreatedFolderIsPrivateWhateverTheUmask) {
  TempDir dir;
  const mode_t old = ::umask(022);
  // The result is stored and checked after the umask is put back: a failing ASSERT returns at once
  // and would leave the changed umask to later tests. Under 022 a folder made with the usual mode
  // would be 0755, so 0700 has to come from the save itself.
  auto st = write_settings_file(dir / "data", kDefaults);
  ::umask(old);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(mode_of(dir / "data"), 0700u);
  EXPECT_EQ(mode_of(dir / "data" / "settings.json"), 0600u);
}

// ---- Commands ----------------------------------------------------------------

struct RestartLog {
  // The test reads last only when a restart was expected, since it stays at its defaults until the
  // callback runs.
  int calls = 0;
  BridgeSettings last;
};

TEST(SettingsCommands, GetBeforeAnySave) {
  TempDir dir;
  SharedSettings none(load_settings(dir.path()));
  EXPECT_EQ(json::dump(get_settings_command(none)),
            R"({"settings":{"ai":{"proxy":"","use_proxy":false},"bridge":{"progid":"","pid":0,"python":""}}})");
  // The file gives python before pid, yet the answer lists pid first: its order comes from the
  // record, not from the file.
  write_file(dir / "settings.json", R"({"bridge": {"python": "py", "pid": 3}})");
  SharedSettings loaded(load_settings(dir.path()));
  EXPECT_EQ(json::dump(get_settings_command(loaded)),
            R"({"settings":{"ai":{"proxy":"","use_proxy":false},"bridge":{"progid":"","pid":3,"python":"py"}}})");
}

TEST(SettingsCommands, SaveRestartsTheBridgeOnlyWhenItsPartChanged) {
  const Settings base = make("http://old:1", true, "Quorin.App", 10, "py");
  struct Case {
    const char* name;
    Settings next;
    bool restart;
  };
  // The bridge part is compared exactly, with no trimming or case folding, so a trailing blank in
  // progid or a change of case counts as a change. The ai part has no say in the restart.
  const Case cases[] = {
      {"same record", base, false},
      {"proxy changed", make("http://new:2", true, "Quorin.App", 10, "py"), false},
      {"use_proxy changed", make("http://old:1", false, "Quorin.App", 10, "py"), false},
      {"progid trailing blank", make("http://old:1", true, "Quorin.App ", 10, "py"), true},
      {"progid case", make("http://old:1", true, "quorin.app", 10, "py"), true},
      {"pid changed", make("http://old:1", true, "Quorin.App", 11, "py"), true},
      {"python changed", make("http://old:1", true, "Quorin.App", 10, ""), true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // No settings.json exists yet; the old values are in memory alone, so it is the shared record
    // that the new one is compared with.
    SharedSettings shared(base);
    RestartLog log;
    // The callback already sees the new record, so memory is updated before the restart is tried.
    auto answer = save_settings_command(shared, dir.path(), c.next, [&](const BridgeSettings& b) -> Status {
      // Runs outside the settings lock: reading the settings here must not block.
      EXPECT_EQ(shared.get(), c.next);
      ++log.calls;
      log.last = b;
      return {};
    });
    ASSERT_TRUE(answer.ok()) << c.name;
    EXPECT_TRUE(answer->is_null()) << c.name;
    EXPECT_EQ(log.calls, c.restart ? 1 : 0) << c.name;
    if (c.restart) {
      EXPECT_EQ(log.last, c.next.bridge) << c.name;
    }
    EXPECT_EQ(shared.get(), c.next) << c.name;
    // The file is written in each case, also when the record is the same or no restart follows.
    EXPECT_EQ(read_file(dir / "settings.json"), settings_file_text(c.next)) << c.name;
  }
}

TEST(SettingsCommands, FailedStartKeepsTheNewSettings) {
  TempDir dir;
  SharedSettings shared;
  const Settings next = make("", false, "", 99, "");
  auto answer = save_settings_command(shared, dir.path(), next,
                                      [](const BridgeSettings&) -> Status { return err("The bridge did not start."); });
  // The restart error reaches the caller, yet nothing is rolled back: the new record stays both in
  // memory and on disk.
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "The bridge did not start.");
  EXPECT_EQ(shared.get(), next);
  EXPECT_EQ(load_settings(dir.path()), next);
}

TEST(SettingsCommands, FailedWriteChangesNothing) {
  TempDir dir;
  write_file(dir / "blocked", "x");
  const Settings old = make("p", true, "Q", 1, "");
  SharedSettings shared(old);
  int restarts = 0;
  // progid and pid differ from the old record, so a restart would be due; the count of 0 shows
  // that the failed write ended the command first.
  auto answer = save_settings_command(shared, dir / "blocked", make("q", true, "R", 2, ""),
                                      [&](const BridgeSettings&) -> Status {
                                        ++restarts;
                                        return {};
                                      });
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), std::system_category().message(ENOTDIR));
  EXPECT_EQ(restarts, 0);
  EXPECT_EQ(shared.get(), old);
  EXPECT_EQ(json::dump(get_settings_command(shared)),
            R"({"settings":{"ai":{"proxy":"p","use_proxy":true},"bridge":{"progid":"Q","pid":1,"python":""}}})");
}

TEST(SettingsCommands, ReadOnlyFolder) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  TempDir dir;
  // Mode 0500 lets the owner list and enter the folder but not create a file in it, so the save
  // fails with EACCES.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
  SharedSettings shared;
  // No callback is needed: the bridge part equals the default one, and the write fails before a
  // restart could come up. The mode is restored before the checks, so that a failing one does not
  // leave a folder that cannot be cleared.
  auto answer = save_settings_command(shared, dir.path(), make("p", false, "", 0, ""), nullptr);
  ::chmod(dir.path().c_str(), 0700);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), std::system_category().message(EACCES));
  EXPECT_EQ(shared.get(), kDefaults);
}

}  // namespace
}  // namespace qd
