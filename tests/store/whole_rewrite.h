// The former whole-rewrite save and a look at every row, shared by the
// store's and the transcript cache's differential tests.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/store.h"

namespace qd::testing {

// The former save, kept as the model: upsert the session row, delete every
// message row of the conversation, insert the whole list, in one transaction.
class WholeRewrite {
 public:
  explicit WholeRewrite(const std::filesystem::path& path) {
    auto made = store_open(path);  // the same schema
    EXPECT_TRUE(made.ok());
    sqlite3_open(path.c_str(), &db_);
    sqlite3_exec(db_, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
  }
  ~WholeRewrite() { sqlite3_close(db_); }
  sqlite3* db() { return db_; }

  bool save(const std::string& id, const std::vector<Message>& messages) {
    const std::string title = session_title(messages);
    auto step = [&](const char* sql, auto bind) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) return false;
      bind(st);
      const int rc = sqlite3_step(st);
      sqlite3_finalize(st);
      return rc == SQLITE_DONE;
    };
    auto text = [](sqlite3_stmt* st, int i, const std::string& s) {
      sqlite3_bind_text(st, i, s.c_str(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    };
    bool ok = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    ok = ok && step("INSERT INTO sessions (id, title, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)\n"
                    "    ON CONFLICT(id) DO UPDATE SET updated_at = excluded.updated_at,\n"
                    "    title = CASE WHEN sessions.title = '' THEN excluded.title ELSE sessions.title END",
                    [&](sqlite3_stmt* st) {
                      text(st, 1, id);
                      text(st, 2, title);
                      sqlite3_bind_int64(st, 3, now_ms());
                    });
    ok = ok && step("DELETE FROM messages WHERE session_id = ?1", [&](sqlite3_stmt* st) { text(st, 1, id); });
    for (size_t k = 0; ok && k < messages.size(); ++k) {
      ok = step("INSERT INTO messages (session_id, seq, body) VALUES (?1, ?2, ?3)", [&](sqlite3_stmt* st) {
        text(st, 1, id);
        sqlite3_bind_int64(st, 2, static_cast<int64_t>(k));
        text(st, 3, write_message(messages[k]));
      });
    }
    ok = ok && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return ok;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Every message row and every session's id and title (times differ by nature).
inline std::vector<std::string> contents(sqlite3* db) {
  std::vector<std::string> out;
  for (const char* sql : {"SELECT session_id || '/' || seq || ':' || body FROM messages ORDER BY session_id, seq",
                          "SELECT id || ':' || title FROM sessions ORDER BY id"}) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
  }
  return out;
}


inline void exec(sqlite3* db, const char* sql) {
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
}

// Triggers that fail every session upsert ("disk full"), and their removal.
inline constexpr const char* kFaults =
    "CREATE TRIGGER fault_insert BEFORE INSERT ON sessions BEGIN SELECT RAISE(ABORT, 'disk full'); END;"
    "CREATE TRIGGER fault_update BEFORE UPDATE ON sessions BEGIN SELECT RAISE(ABORT, 'disk full'); END;";
inline constexpr const char* kMended = "DROP TRIGGER fault_insert; DROP TRIGGER fault_update;";

}  // namespace qd::testing
