#include "store/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "platform/platform.h"

namespace qd {

// The store's private parts, for the functions of this file.
struct StoreAccess {
  static sqlite3* db(Store& s) { return s.db_; }
  static std::mutex& mutex(Store& s) { return s.mutex_; }
  static std::map<std::string, uint64_t, std::less<>>& generations(Store& s) { return s.generations_; }
  static std::map<const char*, sqlite3_stmt*>& kept(Store& s) { return s.kept_; }
};

namespace {

// Every object is created only when missing; an existing database is used as
// it is.
constexpr const char* kSchema =
    "PRAGMA journal_mode = WAL;\n"
    "PRAGMA foreign_keys = ON;\n"
    "CREATE TABLE IF NOT EXISTS sessions (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    title TEXT NOT NULL DEFAULT '',\n"
    "    created_at INTEGER NOT NULL,\n"
    "    updated_at INTEGER NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,\n"
    "    seq INTEGER NOT NULL,\n"
    "    body TEXT NOT NULL,\n"
    "    PRIMARY KEY (session_id, seq)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS change_sets (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,\n"
    "    state TEXT NOT NULL,\n"
    "    created_at INTEGER NOT NULL,\n"
    "    updated_at INTEGER NOT NULL,\n"
    "    body TEXT NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS change_sets_by_session ON change_sets(session_id, created_at);\n";

constexpr const char* kUpsertSession =
    "INSERT INTO sessions (id, title, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)\n"
    "    ON CONFLICT(id) DO UPDATE SET updated_at = excluded.updated_at,\n"
    "    title = CASE WHEN sessions.title = '' THEN excluded.title ELSE sessions.title END";

constexpr const char* kDeleteMessagesFrom = "DELETE FROM messages WHERE session_id = ?1 AND seq >= ?2";
constexpr const char* kInsertMessage = "INSERT INTO messages (session_id, seq, body) VALUES (?1, ?2, ?3)";
constexpr const char* kUpdateMessage = "UPDATE messages SET body = ?3 WHERE session_id = ?1 AND seq = ?2";
constexpr const char* kSelectMessages = "SELECT body FROM messages WHERE session_id = ?1 ORDER BY seq";
constexpr const char* kSelectSeqBodies = "SELECT seq, body FROM messages WHERE session_id = ?1 ORDER BY seq";
constexpr const char* kDeleteSession = "DELETE FROM sessions WHERE id = ?1";

constexpr const char* kListSessions =
    "SELECT s.id, s.title, s.created_at, s.updated_at,\n"
    "    (SELECT COUNT(*) FROM change_sets c WHERE c.session_id = s.id)\n"
    "    FROM sessions s\n"
    "    WHERE EXISTS (SELECT 1 FROM messages m WHERE m.session_id = s.id)\n"
    "    ORDER BY s.updated_at DESC LIMIT 200";

constexpr const char* kUpsertChangeSet =
    "INSERT INTO change_sets (id, session_id, state, created_at, updated_at, body)\n"
    "    VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
    "    ON CONFLICT(id) DO UPDATE SET state = excluded.state, updated_at = excluded.updated_at, body = "
    "excluded.body";

constexpr const char* kGetChangeSet = "SELECT body FROM change_sets WHERE id = ?1";
constexpr const char* kListChangeSetsOf =
    "SELECT body FROM change_sets WHERE session_id = ?1 ORDER BY created_at";
constexpr const char* kListAllChangeSets =
    "SELECT body FROM change_sets WHERE ?1 = ?1 ORDER BY created_at DESC LIMIT 500";
constexpr const char* kListChangeSetsInState =
    "SELECT id, body FROM change_sets WHERE state = ?1 ORDER BY created_at";

std::string db_error(std::string_view what) { return "Database error: " + std::string(what); }
std::string db_error(sqlite3* db) { return db_error(sqlite3_errmsg(db)); }

// A prepared statement, finalised on scope exit. Bound texts are not copied:
// the caller keeps them alive until the statement has been stepped.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  }
  // A statement kept prepared in `kept` for the store's life (those of every
  // turn's save): made ready again on scope exit instead of finalised.
  Stmt(sqlite3* db, const char* sql, std::map<const char*, sqlite3_stmt*>& kept) : db_(db), kept_(true) {
    sqlite3_stmt*& slot = kept[sql];
    if (slot == nullptr) rc_ = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &slot, nullptr);
    stmt_ = slot;
  }
  ~Stmt() {
    if (!kept_) {
      sqlite3_finalize(stmt_);
    } else if (stmt_ != nullptr) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return rc_ == SQLITE_OK || rc_ == SQLITE_ROW || rc_ == SQLITE_DONE; }
  std::string error() const { return db_error(db_); }

  Stmt& text(int i, std::string_view s) {
    // A null pointer would bind SQL NULL; an empty text must stay a text.
    const char* data = s.data() != nullptr ? s.data() : "";
    if (ok()) rc_ = sqlite3_bind_text64(stmt_, i, data, s.size(), SQLITE_STATIC, SQLITE_UTF8);
    return *this;
  }
  Stmt& int64(int i, int64_t v) {
    if (ok()) rc_ = sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }

  // Runs a statement that returns no rows; then makes it ready to run again.
  Status run() {
    if (!ok()) return err(error());
    rc_ = sqlite3_step(stmt_);
    if (rc_ != SQLITE_DONE && rc_ != SQLITE_ROW) return err(error());
    sqlite3_reset(stmt_);
    rc_ = SQLITE_OK;
    return {};
  }

  // Steps a query: true for a row, false at the end or on a failure (ok()).
  bool next() {
    if (!ok()) return false;
    rc_ = sqlite3_step(stmt_);
    return rc_ == SQLITE_ROW;
  }

  bool is(int col, int type) const { return sqlite3_column_type(stmt_, col) == type; }
  std::string column_text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
  }
  int64_t column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
  bool kept_ = false;
};

// Runs while the caller holds the store's mutex.
Status store_upsert_session(sqlite3* db, std::string_view id, std::string_view title) {
  return Stmt(db, kUpsertSession).text(1, id).text(2, title).int64(3, now_ms()).run();
}

// Reads every row's text body with `read`; the first failure ends the call.
template <typename T>
Result<std::vector<T>> read_bodies(Stmt& q, std::string_view unreadable,
                                   Result<T> (*read)(std::string_view text)) {
  std::vector<T> out;
  while (q.next()) {
    if (!q.is(0, SQLITE_TEXT)) return err(db_error("a stored body is not text"));
    auto item = read(q.column_text(0));
    if (!item.ok()) return err(std::string(unreadable) + item.error());
    out.push_back(std::move(*item));
  }
  if (!q.ok()) return err(q.error());
  return out;
}

}  // namespace

Store::~Store() {
  for (auto& [sql, stmt] : kept_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

Result<std::shared_ptr<Store>> store_open(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.parent_path();
  if (!dir.empty()) {
    // The conversations are the user's own: owner-only folder and files,
    // by their own modes (the process keeps the user's umask).
    if (Status made = platform::create_private_dir(dir); !made.ok()) {
      return err("Cannot create " + dir.string() + ": " + made.error());
    }
  }
  // SQLite creates a database with 0644 less the umask, and gives its -wal,
  // -shm and -journal files the database's own mode; an empty 0600 file made
  // here first is a new database to it.
  const bool plain_path = !path.native().starts_with("file:") && path != ":memory:";
  if (plain_path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
  }

  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string e = db ? db_error(db) : db_error(sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return err(std::move(e));
  }
  sqlite3_busy_timeout(db, 5000);

  char* message = nullptr;
  rc = sqlite3_exec(db, kSchema, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string e = db_error(message ? message : sqlite3_errstr(rc));
    sqlite3_free(message);
    sqlite3_close_v2(db);
    return err(std::move(e));
  }
  // A database from before files were made private: narrowed only once it
  // opened, so a file that does not open is left exactly as it was.
  if (plain_path) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      std::filesystem::path p = path;
      p += suffix;
      struct stat st {};
      if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
        ::chmod(p.c_str(), st.st_mode & 0700);
      }
    }
  }
  return std::shared_ptr<Store>(new Store(db));
}

namespace {

// The message at a position of the list being saved.
using MessageAt = const Message& (*)(const void* list, size_t k);

// Runs while the caller holds the store's mutex, inside the save's
// transaction: makes the stored rows the list's, writing only the rows that
// differ (what a delete and a rewrite of every row would leave).
Status reconcile_messages(sqlite3* db, std::string_view id, const void* list, size_t n, MessageAt at) {
  std::vector<bool> present(n, false);
  std::vector<size_t> differing;
  bool beyond = false;
  {
    Stmt q(db, kSelectSeqBodies);
    q.text(1, id);
    while (q.next()) {
      const int64_t seq = q.column_int64(0);
      if (seq < 0 || static_cast<uint64_t>(seq) >= n) {
        beyond = true;
        continue;
      }
      const auto k = static_cast<size_t>(seq);
      present[k] = true;
      if (!q.is(1, SQLITE_TEXT) || q.column_text(1) != write_message(at(list, k))) differing.push_back(k);
    }
    if (!q.ok()) return err(q.error());
  }
  if (beyond) {
    if (Status st = Stmt(db, kDeleteMessagesFrom).text(1, id).int64(2, static_cast<int64_t>(n)).run(); !st.ok()) {
      return st;
    }
  }
  if (!differing.empty()) {
    Stmt update(db, kUpdateMessage);
    for (size_t k : differing) {
      const std::string body = write_message(at(list, k));
      if (Status st = update.text(1, id).int64(2, static_cast<int64_t>(k)).text(3, body).run(); !st.ok()) return st;
    }
  }
  Stmt insert(db, kInsertMessage);
  for (size_t k = 0; k < n; ++k) {
    if (present[k]) continue;
    const std::string body = write_message(at(list, k));
    if (Status st = insert.text(1, id).int64(2, static_cast<int64_t>(k)).text(3, body).run(); !st.ok()) return st;
  }
  return {};
}

// Inserts the list's messages from `from` on (rows the store does not hold).
Status append_messages(Store& store, std::string_view id, const void* list, size_t from, size_t n, MessageAt at) {
  Stmt insert(StoreAccess::db(store), kInsertMessage, StoreAccess::kept(store));
  for (size_t k = from; k < n; ++k) {
    const std::string body = write_message(at(list, k));
    if (Status st = insert.text(1, id).int64(2, static_cast<int64_t>(k)).text(3, body).run(); !st.ok()) return st;
  }
  return {};
}

const Message& vector_at(const void* list, size_t k) { return (*static_cast<const std::vector<Message>*>(list))[k]; }
const Message& transcript_at(const void* list, size_t k) {
  return (*static_cast<const Transcript*>(list))[k]->message;
}

// One save's transaction: the session row, then the messages. `mark` (when
// given) says what the caller knows is stored; it is updated on success.
Status save_messages(Store& store, std::string_view id, const std::string& title, const void* list, size_t n,
                     MessageAt at, StoredMark* mark) {
  sqlite3* db = StoreAccess::db(store);
  std::lock_guard<std::mutex> lock(StoreAccess::mutex(store));
  auto& generations = StoreAccess::generations(store);
  auto gen = generations.find(id);
  const uint64_t generation = gen == generations.end() ? 0 : gen->second;

  auto fail = [db](std::string e) -> Status {
    // A failure can leave the transaction open; undo it so nothing changes.
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return err(std::move(e));
  };

  if (sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr) != SQLITE_OK) return fail(db_error(db));
  Status upserted =
      Stmt(db, kUpsertSession, StoreAccess::kept(store)).text(1, id).text(2, title).int64(3, now_ms()).run();
  if (!upserted.ok()) return fail(upserted.error());
  // Messages are only ever appended to a transcript, so a caller whose rows
  // no other write has touched since it read or wrote them only adds its
  // new ones; any other save compares what is stored.
  const bool only_new = mark != nullptr && mark->generation == generation && mark->rows <= n;
  Status st = only_new ? append_messages(store, id, list, mark->rows, n, at) : reconcile_messages(db, id, list, n, at);
  if (!st.ok()) return fail(st.error());
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail(db_error(db));
  uint64_t& slot = gen == generations.end() ? generations[std::string(id)] : gen->second;
  ++slot;
  if (mark != nullptr) *mark = StoredMark{n, slot};
  return {};
}

}  // namespace

Status store_save_transcript(Store& store, std::string_view conversation_id, const std::vector<Message>& messages) {
  return save_messages(store, conversation_id, session_title(messages), &messages, messages.size(), &vector_at,
                       nullptr);
}

Status store_save_transcript(Store& store, std::string_view conversation_id, const Transcript& messages,
                             StoredMark& mark) {
  return save_messages(store, conversation_id, session_title(messages), &messages, messages.size(), &transcript_at,
                       &mark);
}

Result<std::vector<Message>> store_load_messages(Store& store, std::string_view conversation_id, StoredMark* mark) {
  std::lock_guard<std::mutex> lock(StoreAccess::mutex(store));
  Stmt q(StoreAccess::db(store), kSelectMessages);
  q.text(1, conversation_id);
  auto read = read_bodies<Message>(q, "Unreadable stored message: ", &read_message);
  if (read.ok() && mark != nullptr) {
    const auto& generations = StoreAccess::generations(store);
    auto gen = generations.find(conversation_id);
    *mark = StoredMark{read->size(), gen == generations.end() ? 0 : gen->second};
  }
  return read;
}

Status store_delete_session(Store& store, std::string_view conversation_id) {
  std::lock_guard<std::mutex> lock(StoreAccess::mutex(store));
  // Whatever a reader knew of the conversation's rows no longer holds.
  ++StoreAccess::generations(store)[std::string(conversation_id)];
  return Stmt(StoreAccess::db(store), kDeleteSession).text(1, conversation_id).run();
}

Result<std::vector<SessionSummary>> store_list_sessions(Store& store) {
  std::lock_guard<std::mutex> lock(StoreAccess::mutex(store));
  Stmt q(StoreAccess::db(store), kListSessions);
  std::vector<SessionSummary> out;
  while (q.next()) {
    if (!q.is(0, SQLITE_TEXT) || !q.is(1, SQLITE_TEXT) || !q.is(2, SQLITE_INTEGER) || !q.is(3, SQLITE_INTEGER) ||
        !q.is(4, SQLITE_INTEGER)) {
      return err(db_error("a sessions row has a column of the wrong type"));
    }
    SessionSummary s;
    s.id = q.column_text(0);
    s.title = q.column_text(1);
    s.created_at = q.column_int64(2);
    s.updated_at = q.column_int64(3);
    s.change_sets = q.column_int64(4);
    out.push_back(std::move(s));
  }
  if (!q.ok()) return err(q.error());
  return out;
}

Status store_save_change_set(Store& store, const ChangeSet& set) {
  const std::string body = write_change_set(set);
  const std::string_view state = set_state_text(set.state);
  sqlite3* db = StoreAccess::db(store);
  std::lock_guard<std::mutex> lock(StoreAccess::mutex(store));
  // Not one transaction: a failed row write leaves the session touched.
  if (Status st = store_upsert_session(db, set.conversation_id, ""); !st.ok()) return st;
  return Stmt(db, kUpsertChangeSet)
      .text(1, set.id)
      .text(2, set.conversation_id)
      .text(3, state)
      .int64(4, set.created_at)
      .int64(5, now_ms())
      .text(6, body)
      .run();
}

Result<std::optional<ChangeSet>> store_get_change_set(Store& store, std::string_view id) {
  std::lock_guard<std::mutex> lock(StoreAccess::mutex(store));
  Stmt q(StoreAccess::db(store), kGetChangeSet);
  q.text(1, id);
  auto sets = read_bodies<ChangeSet>(q, "Unreadable stored change set: ", &read_change_set);
  if (!sets.ok()) return err(std::move(sets).error());
  if (sets->empty()) return std::optional<ChangeSet>();
  return std::optional<ChangeSet>(std::move(sets->front()));
}

Result<std::vector<ChangeSet>> store_list_change_sets(Store& store,
                                                      std::optional<std::string_view> conversation_id) {
  std::lock_guard<std::mutex> lock(StoreAccess::mutex(store));
  Stmt q(StoreAccess::db(store), conversation_id ? kListChangeSetsOf : kListAllChangeSets);
  q.text(1, conversation_id ? *conversation_id : std::string_view());
  return read_bodies<ChangeSet>(q, "Unreadable stored change set: ", &read_change_set);
}

Result<ChangeSetsFound> store_applying_change_sets(Store& store) {
  std::lock_guard<std::mutex> lock(StoreAccess::mutex(store));
  Stmt q(StoreAccess::db(store), kListChangeSetsInState);
  q.text(1, set_state_text(SetState::kApplying));
  ChangeSetsFound out;
  while (q.next()) {
    const std::string id = q.is(0, SQLITE_TEXT) ? q.column_text(0) : std::string("(no id)");
    Result<ChangeSet> set = q.is(1, SQLITE_TEXT) ? read_change_set(q.column_text(1))
                                                 : Result<ChangeSet>(err("the body is not text"));
    if (set.ok()) {
      out.sets.push_back(std::move(set).value());
    } else {
      out.unreadable.push_back("Unreadable stored change set " + id + ": " + set.error());
    }
  }
  if (!q.ok()) return err(q.error());
  return out;
}

}  // namespace qd
