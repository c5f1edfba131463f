/*
 * Runs the store's functions against real SQLite files in temporary folders and checks both what
 * they return and the rows they leave behind. The fixture opens a new database for each of its
 * tests, and a Raw connection to the same path reads rows, changes timestamps or bodies, or adds a
 * trigger that makes a save fail. Because Raw is a separate connection, it sees only what the
 * store has committed, which is how the rollback test can tell a closed transaction from a
 * half-written one. Tests of failing opens do without the fixture, and one of them opens the store
 * in a child process with fewer rights.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "store/store.h"
#include "support/test_support.h"

namespace qd {
namespace {

namespace fs = std::filesystem;
using qd::testing::TempDir;

// Without a content argument the message has no content at all, and its stored body is
// {"role":"assistant"} with no content key.
Message msg(std::string role, std::optional<std::string> content = std::nullopt) {
  Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// A second, plain connection to the same file: how the tests look at rows
// and plant faults behind the store's back.
class Raw {
 public:
  // The timeout lets this connection wait up to five seconds for a lock held by the store instead
  // of failing at once.
  explicit Raw(const fs::path& p) { sqlite3_open(p.c_str(), &db_); sqlite3_busy_timeout(db_, 5000); }
  ~Raw() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* e = nullptr;
    // A failed ASSERT returns from this method only. The test is marked as failed but goes on with
    // its next line.
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &e), SQLITE_OK) << (e ? e : "") << " in " << sql;
  }
  // Every row as "col|col|...".
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) row += "|";
        // Columns are read as text, so numbers compare as strings, and SQL NULL comes out as the
        // word NULL while an empty text stays empty.
        const auto* t = sqlite3_column_text(st, i);
        row += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      out.push_back(row);
    }
    // The statement has to be finalized before the destructor runs, since sqlite3_close refuses to
    // close a connection that still has open statements.
    sqlite3_finalize(st);
    return out;
  }
  std::string one(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() ? "<none>" : r.front();
  }

 private:
  sqlite3* db_ = nullptr;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The "data" folder does not exist yet, so each fixture test also relies on store_open to
    // create it.
    path_ = dir_ / "data" / "app.db";
    auto s = store_open(path_);
    ASSERT_TRUE(s.ok()) << s.error();
    store_ = *s;
  }

  std::vector<std::string> bodies(std::string_view id) {
    // The id is pasted into the SQL, so this helper suits only ids without a quote. Each result
    // reads like 0:{"role":"user"}, with the sequence number in front.
    return Raw(path_).rows("SELECT seq || ':' || body FROM messages WHERE session_id = '" + std::string(id) +
                           "' ORDER BY seq");
  }

  static ChangeSet make_set(std::string id, std::string conversation, int64_t created_at) {
    ChangeSet set;
    set.id = std::move(id);
    set.conversation_id = std::move(conversation);
    set.created_at = created_at;
    set.operations.push_back(proposed_operation(0, json::Value{{"summary", "Set inlet velocity"}}));
    return set;
  }

  // Members are destroyed in reverse order, so the fixture lets go of store_ before dir_ is
  // destroyed. Keep dir_ first.
  TempDir dir_;
  fs::path path_;
  std::shared_ptr<Store> store_;
};

TEST_F(StoreTest, OpenMakesTheFolderTheSchemaAndWal) {
  EXPECT_TRUE(fs::exists(path_));
  Raw raw(path_);
  // WAL mode is recorded in the database file, so a second connection reports it too.
  EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
  // Row order in sqlite_master is creation order here. The autoindex entries are those SQLite
  // makes for primary key or unique constraints, so a changed constraint alters this list too.
  EXPECT_EQ(raw.rows("SELECT type || ' ' || name FROM sqlite_master ORDER BY rowid"),
            (std::vector<std::string>{"table sessions", "index sqlite_autoindex_sessions_1", "table messages",
                                      "index sqlite_autoindex_messages_1", "table change_sets",
                                      "index sqlite_autoindex_change_sets_1", "index change_sets_by_session"}));
  // A second open of an existing database uses it unchanged.
  ASSERT_TRUE(store_save_transcript(*store_, "c1", {msg("user", "hi")}).ok());
  // The first store is still open, so this covers two stores on one file as well as a schema that
  // already exists.
  auto again = store_open(path_);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(store_load_messages(**again, "c1")->size(), 1u);
}

TEST(StoreOpen, Failures) {
  TempDir dir;
  qd::testing::write_file(dir / "plain", "not a folder");
  // The file needs content to be rejected, because SQLite takes an empty file as a new, empty
  // database.
  qd::testing::write_file(dir / "garbage.db", std::string(4096, 'x'));
  fs::create_directories(dir / "folder.db");
  struct Case {
    fs::path path;
    std::string error;
  };
  const Case cases[] = {
      {dir / "plain" / "sub" / "app.db", "Cannot create " + (dir / "plain" / "sub").string() + ": Not a directory"},
      {dir / "folder.db", "Database error: unable to open database file"},
      {dir / "garbage.db", "Database error: file is not a database"},
  };
  for (const auto& c : cases) {
    auto s = store_open(c.path);
    ASSERT_FALSE(s.ok()) << c.path;
    EXPECT_EQ(s.error(), c.error);
  }
}

// Runs store_open in a child that has given up root (root ignores folder
// permissions) and returns its error text, or "opened".
std::string open_as_unprivileged(const fs::path& path) {
  // Giving up root cannot be undone, so it happens in a child process, and the pipe carries the
  // result back as text.
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The group has to change first, because after setuid the process no longer has the right to
    // change it. When the tests do not run as root, nothing needs dropping.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    auto s = store_open(path);
    std::string text = s.ok() ? "opened" : s.error();
    ssize_t n = write(fds[1], text.data(), text.size());
    // _exit skips the exit handlers and buffered output that the child inherited from the test
    // runner. The parent does not look at the code: if dropping root fails, it simply receives an
    // empty text, which matches no expected error.
    _exit(n == static_cast<ssize_t>(text.size()) ? 0 : 4);
  }
  // The parent must close its own writing end, or the read loop below would never see the end of
  // the data.
  close(fds[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return text;
}

TEST(StoreOpen, ReadOnlyFolder) {
  TempDir dir;
  const fs::path ro = dir / "ro";
  fs::create_directories(ro);
  // The unprivileged child must be able to pass through the outer folder, so that the refusal
  // comes from "ro" itself.
  chmod(dir.path().c_str(), 0755);
  chmod(ro.c_str(), 0555);
  // In an existing folder it is SQLite that fails to create the file. In the next case the missing
  // subfolder fails earlier, when the store tries to create it, so the message differs.
  EXPECT_EQ(open_as_unprivileged(ro / "app.db"), "Database error: unable to open database file");
  EXPECT_EQ(open_as_unprivileged(ro / "sub" / "app.db"),
            "Cannot create " + (ro / "sub").string() + ": Permission denied");
  chmod(ro.c_str(), 0755);
}

TEST_F(StoreTest, SavesReplaceTheWholeTranscript) {
  ASSERT_TRUE(store_save_transcript(*store_, "c1", {msg("user", "one"), msg("assistant", "two"), msg("user", "3")}).ok());
  // The second list is shorter than the first, so the old row with sequence number 2 has to
  // disappear and not just be left unwritten.
  ASSERT_TRUE(store_save_transcript(*store_, "c1", {msg("user", "a"), msg("assistant")}).ok());
  EXPECT_EQ(bodies("c1"), (std::vector<std::string>{R"(0:{"role":"user","content":"a"})", R"(1:{"role":"assistant"})"}));
  auto loaded = store_load_messages(*store_, "c1");
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(*loaded, (std::vector<Message>{msg("user", "a"), msg("assistant")}));
  // An unknown conversation is an empty list, not an error.
  EXPECT_TRUE(store_load_messages(*store_, "unknown")->empty());
}

TEST_F(StoreTest, TitleIsSetOnceAndNotesDoNotCount) {
  ASSERT_TRUE(store_save_transcript(*store_, "c1", {msg("user", "[Quorin Desk] note")}).ok());
  Raw raw(path_);
  EXPECT_EQ(raw.one("SELECT title FROM sessions WHERE id = 'c1'"), "");
  // The title comes from the first user message that is not a note, trimmed and cut at the line
  // break: "  First\nSecond" gives "First".
  ASSERT_TRUE(store_save_transcript(*store_, "c1", {msg("user", "[Quorin Desk] note"), msg("user", "  First\nSecond")}).ok());
  EXPECT_EQ(raw.one("SELECT title FROM sessions WHERE id = 'c1'"), "First");
  // The message that gave the title is gone after this save, yet the title stays.
  ASSERT_TRUE(store_save_transcript(*store_, "c1", {msg("user", "Something else")}).ok());
  EXPECT_EQ(raw.one("SELECT title FROM sessions WHERE id = 'c1'"), "First");
}

TEST_F(StoreTest, FailedSaveInTheMiddleRollsBack) {
  ASSERT_TRUE(store_save_transcript(*store_, "c1", {msg("user", "old 0"), msg("assistant", "old 1")}).ok());
  Raw raw(path_);
  const std::string session_before = raw.one("SELECT title, created_at, updated_at FROM sessions");
  // The third row of the next save fails after two rows and the session went in.
  raw.exec("CREATE TRIGGER fault BEFORE INSERT ON messages WHEN NEW.seq = 2 "
           "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  // The pause lets the clock move on, so that an updated_at which escaped the rollback could
  // differ from the value read before.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  Status st = store_save_transcript(*store_, "c1", {msg("user", "new 0"), msg("user", "new 1"), msg("user", "new 2")});
  ASSERT_FALSE(st.ok());
  // The text raised by the trigger arrives unchanged behind the store's own prefix.
  EXPECT_EQ(st.error(), "Database error: disk full");
  EXPECT_EQ(bodies("c1"), (std::vector<std::string>{R"(0:{"role":"user","content":"old 0"})",
                                                    R"(1:{"role":"assistant","content":"old 1"})"}));
  EXPECT_EQ(raw.one("SELECT title, created_at, updated_at FROM sessions"), session_before);
  // A brand-new conversation whose save fails leaves no session row either.
  EXPECT_FALSE(store_save_transcript(*store_, "c2", {msg("user", "a"), msg("user", "b"), msg("user", "c")}).ok());
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM sessions WHERE id = 'c2'"), "0");
  // The transaction was closed: the next save goes through.
  raw.exec("DROP TRIGGER fault");
  ASSERT_TRUE(store_save_transcript(*store_, "c1", {msg("user", "x"), msg("user", "y"), msg("user", "z")}).ok());
  EXPECT_EQ(bodies("c1").size(), 3u);
}

TEST_F(StoreTest, DeletingASessionCascades) {
  ASSERT_TRUE(store_save_transcript(*store_, "c1", {msg("user", "hi")}).ok());
  ASSERT_TRUE(store_save_transcript(*store_, "c2", {msg("user", "other")}).ok());
  ASSERT_TRUE(store_save_change_set(*store_, make_set("cs-1", "c1", 1)).ok());
  ASSERT_TRUE(store_save_change_set(*store_, make_set("cs-2", "c2", 2)).ok());
  ASSERT_TRUE(store_delete_session(*store_, "c1").ok());
  EXPECT_TRUE(store_load_messages(*store_, "c1")->empty());
  // A change set that does not exist is a successful read with an empty optional, so has_value is
  // what tells, not ok.
  EXPECT_FALSE(store_get_change_set(*store_, "cs-1")->has_value());
  auto all = store_list_change_sets(*store_, std::nullopt);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().id, "cs-2");
  ASSERT_EQ(store_list_sessions(*store_)->size(), 1u);
  // Deleting a conversation that was never stored counts as success.
  EXPECT_TRUE(store_delete_session(*store_, "never-saved").ok());
}

TEST_F(StoreTest, SessionListOrderLimitAndCounts) {
  for (int i = 0; i < 205; ++i) {
    ASSERT_TRUE(store_save_transcript(*store_, "c" + std::to_string(i), {msg("user", "t" + std::to_string(i))}).ok());
  }
  ASSERT_TRUE(store_save_change_set(*store_, make_set("cs-1", "c7", 1)).ok());
  ASSERT_TRUE(store_save_change_set(*store_, make_set("cs-2", "c7", 2)).ok());
  // Saving a change set for an unknown conversation creates its session row, with an empty title.
  // The list leaves it out because it has no messages.
  ASSERT_TRUE(store_save_change_set(*store_, make_set("cs-3", "only-sets", 3)).ok());
  Raw raw(path_);
  // Distinct update times so the order is fixed: c<i> at 1000 + i, c7 newest.
  raw.exec("UPDATE sessions SET updated_at = 1000 + CAST(substr(id, 2) AS INTEGER) WHERE id LIKE 'c%' AND id != 'c7'");
  raw.exec("UPDATE sessions SET updated_at = 99999 WHERE id = 'c7'");
  auto list = store_list_sessions(*store_);
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 200u);
  EXPECT_EQ(list->at(0).id, "c7");
  EXPECT_EQ(list->at(0).change_sets, 2);
  EXPECT_EQ(list->at(0).title, "t7");
  EXPECT_EQ(list->at(1).id, "c204");
  EXPECT_EQ(list->at(1).change_sets, 0);
  EXPECT_EQ(list->at(1).updated_at, 1204);
  // Of the 205 conversations, 200 are listed: c7 first, then 199 others from c204 downwards. As c7
  // is not repeated in its old place, the last one is c5, and c0 to c4 fall off.
  EXPECT_EQ(list->back().id, "c5");
  for (const auto& s : *list) EXPECT_NE(s.id, "only-sets");  // no messages, not listed
  EXPECT_EQ(raw.one("SELECT title FROM sessions WHERE id = 'only-sets'"), "");
}

TEST_F(StoreTest, ChangeSetSavesKeepTheFirstCreatedAt) {
  ChangeSet set = make_set("cs-100", "c1", 100);
  ASSERT_TRUE(store_save_change_set(*store_, set).ok());
  Raw raw(path_);
  const std::string first = raw.one("SELECT session_id, state, created_at, updated_at FROM change_sets");
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  // The next save differs in creation time and conversation. The row's own columns keep the first
  // values, 100 and c1, while the body takes the new ones, 555 and c-other, and reading the set
  // back returns the body's values.
  set.created_at = 555;
  set.conversation_id = "c-other";
  set.state = SetState::kApplied;
  set.operations[0].status = OpStatus::kVerified;
  ASSERT_TRUE(store_save_change_set(*store_, set).ok());
  auto row = raw.rows("SELECT session_id, state, created_at, updated_at, body FROM change_sets");
  ASSERT_EQ(row.size(), 1u);
  // The prefix stops before updated_at, whose value depends on when the test runs.
  EXPECT_TRUE(row[0].starts_with("c1|applied|100|")) << row[0];
  EXPECT_NE(row[0].substr(0, first.size()), first);  // updated_at moved
  EXPECT_TRUE(row[0].ends_with("|" + write_change_set(set))) << row[0];
  auto got = store_get_change_set(*store_, "cs-100");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(**got, set);
  EXPECT_FALSE(store_get_change_set(*store_, "cs-never")->has_value());
}

TEST_F(StoreTest, ChangeSetListsOrderAndLimit) {
  for (int i = 0; i < 510; ++i) {
    // Created times out of insertion order: 1000 + (i * 7919) % 510 is a permutation.
    const int64_t t = 1000 + (static_cast<int64_t>(i) * 7919) % 510;
    // 7919 shares no factor with 510, so each time from 1000 to 1509 occurs once, starting 1000,
    // 1269, 1028. Odd and even i split the sets into two conversations of 255 each.
    ASSERT_TRUE(store_save_change_set(*store_, make_set("cs-" + std::to_string(t), i % 2 ? "odd" : "even", t)).ok());
  }
  auto all = store_list_change_sets(*store_, std::nullopt);
  ASSERT_TRUE(all.ok()) << all.error();
  ASSERT_EQ(all->size(), 500u);
  EXPECT_EQ(all->front().created_at, 1509);
  // The limit keeps the 500 newest of 510, so the ten oldest, 1000 to 1009, are missing.
  EXPECT_EQ(all->back().created_at, 1010);
  for (size_t i = 1; i < all->size(); ++i) EXPECT_GT((*all)[i - 1].created_at, (*all)[i].created_at);
  std::string_view odd = "odd";
  auto mine = store_list_change_sets(*store_, odd);
  ASSERT_TRUE(mine.ok());
  ASSERT_EQ(mine->size(), 255u);
  // The list for one conversation runs oldest first, the opposite of the list over all
  // conversations above.
  for (size_t i = 1; i < mine->size(); ++i) EXPECT_LT((*mine)[i - 1].created_at, (*mine)[i].created_at);
  for (const auto& s : *mine) EXPECT_EQ(s.conversation_id, "odd");
  EXPECT_TRUE(store_list_change_sets(*store_, std::string_view("none"))->empty());
  // An empty id is still a filter and matches nothing here. Only nullopt asks for the sets of all
  // conversations.
  EXPECT_TRUE(store_list_change_sets(*store_, std::string_view(""))->empty());
}

TEST_F(StoreTest, UnreadableRowsFailTheWholeRead) {
  ASSERT_TRUE(store_save_transcript(*store_, "c1", {msg("user", "a"), msg("user", "b")}).ok());
  ASSERT_TRUE(store_save_change_set(*store_, make_set("cs-1", "c1", 1)).ok());
  ASSERT_TRUE(store_save_change_set(*store_, make_set("cs-2", "c1", 2)).ok());
  Raw raw(path_);
  raw.exec("UPDATE messages SET body = '{\"content\":\"x\"}' WHERE seq = 1");
  auto m = store_load_messages(*store_, "c1");
  ASSERT_FALSE(m.ok());
  // The body is valid JSON without a role, and the error points at its closing brace, the 15th
  // character. One bad row fails the whole load, although the first message is still readable.
  EXPECT_EQ(m.error(), "Unreadable stored message: missing field `role` at line 1 column 15");
  raw.exec("UPDATE messages SET body = X'7B7D' WHERE seq = 1");  // a blob, not a text
  ASSERT_FALSE(store_load_messages(*store_, "c1").ok());
  // The column's type is checked before the body is parsed, so a blob gives a database error and
  // not an unreadable message.
  EXPECT_TRUE(store_load_messages(*store_, "c1").error().starts_with("Database error: "));

  raw.exec("UPDATE change_sets SET body = 'not json' WHERE id = 'cs-1'");
  // The parser takes the leading "n" as the start of null and stops at the second letter, hence
  // column 2.
  const std::string unreadable = "Unreadable stored change set: expected ident at line 1 column 2";
  auto all = store_list_change_sets(*store_, std::nullopt);
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error(), unreadable);
  EXPECT_EQ(store_list_change_sets(*store_, std::string_view("c1")).error(), unreadable);
  EXPECT_EQ(store_get_change_set(*store_, "cs-1").error(), unreadable);
  EXPECT_TRUE(store_get_change_set(*store_, "cs-2").ok());
  // Replacing the row heals the list.
  ASSERT_TRUE(store_save_change_set(*store_, make_set("cs-1", "c1", 1)).ok());
  EXPECT_EQ(store_list_change_sets(*store_, std::nullopt)->size(), 2u);
}

TEST_F(StoreTest, TextsAreBoundNotSpliced) {
  const std::string id = "x'); DROP TABLE sessions; --";
  ASSERT_TRUE(store_save_transcript(*store_, id, {msg("user", "it's \"quoted\"")}).ok());
  ASSERT_TRUE(store_save_change_set(*store_, make_set("cs-' OR 1=1 --", id, 1)).ok());
  EXPECT_EQ(store_load_messages(*store_, id)->at(0).content, "it's \"quoted\"");
  EXPECT_EQ(store_list_sessions(*store_)->at(0).id, id);
  EXPECT_EQ(store_list_change_sets(*store_, std::string_view(id))->size(), 1u);
  // The set was stored under its full odd id, so the shorter "cs-1" finds nothing.
  EXPECT_FALSE(store_get_change_set(*store_, "cs-1")->has_value());
}

TEST_F(StoreTest, ConcurrentUsersAreSerialised) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 25; ++i) {
        const std::string id = "t" + std::to_string(t);
        // Each thread uses its own conversation and saves lists of 1 to 25 messages, so a load
        // that returns another size would mean that threads sharing the one store had disturbed
        // each other.
        std::vector<Message> ms(static_cast<size_t>(i + 1), msg("user", "m"));
        EXPECT_TRUE(store_save_transcript(*store_, id, ms).ok());
        EXPECT_EQ(store_load_messages(*store_, id)->size(), ms.size());
        EXPECT_TRUE(store_save_change_set(*store_, make_set("cs-" + id + "-" + std::to_string(i), id, i)).ok());
        EXPECT_TRUE(store_list_sessions(*store_).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  // Four threads with 25 sets each give 100, which stays under the list's limit of 500. The count
  // is taken only after the joins.
  EXPECT_EQ(store_list_change_sets(*store_, std::nullopt)->size(), 100u);
}

}  // namespace
}  // namespace qd
