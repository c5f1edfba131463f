// The conversation store: app.db, one SQLite database holding the sessions,
// their messages and the change sets.
//
// One connection behind one mutex, shared for the life of the process. Every
// operation takes the mutex for its whole run (a transcript save's
// transaction included) and returns its result or an error text; the store
// itself prints nothing. All values are bound as parameters.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/messages.h"
#include "changeset/changeset.h"
#include "core/core.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qd {

// One entry of the session list.
struct SessionSummary {
  std::string id;
  std::string title;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  int64_t change_sets = 0;  // change_sets rows of the conversation, any state
  bool operator==(const SessionSummary&) const = default;
};

// {"id","title","created_at","updated_at","change_sets"}, in this order.
json::OrderedValue session_summary_json(const SessionSummary& s);

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

 private:
  explicit Store(sqlite3* db) : db_(db) {}

  friend Result<std::shared_ptr<Store>> store_open(const std::filesystem::path& path);
  friend struct StoreAccess;

  std::mutex mutex_;
  sqlite3* db_;
  // Conversation id -> its messages' generation (see StoredMark); under mutex_.
  std::map<std::string, uint64_t, std::less<>> generations_;
  // The statements of a turn's save, prepared once; under mutex_.
  std::map<const char*, sqlite3_stmt*> kept_;
};

// Creates the parent folder when missing ("Cannot create <dir>: <reason>"),
// opens or creates the database (read-write, create, URI names, no library
// mutex, 5 s busy time-out) and runs the schema; "Database error: <reason>".
Result<std::shared_ptr<Store>> store_open(const std::filesystem::path& path);

// What a reader of a conversation's messages knows of them in the store: its
// first `rows` messages are stored as it holds them, as of the store's
// `generation` of that conversation (raised by every write or delete of its
// messages through this store).
struct StoredMark {
  uint64_t rows = 0;
  uint64_t generation = 0;
};

// Makes the conversation's stored messages `messages` (seq 0..n-1) and
// creates or touches its session row, all in one transaction: rows that
// already hold the message are left alone, the others written.
Status store_save_transcript(Store& store, std::string_view conversation_id, const std::vector<Message>& messages);

// The same for a cached transcript whose stored state is `mark`: while no
// other write of the conversation came between, only the messages from
// mark.rows on are inserted; otherwise the stored rows are compared as above.
// On success `mark` describes the new rows; on failure nothing changed.
Status store_save_transcript(Store& store, std::string_view conversation_id, const Transcript& messages,
                             StoredMark& mark);

// The conversation's messages in order ("Unreadable stored message: ..." when
// a body does not read); `mark`, when given, receives what was read.
Result<std::vector<Message>> store_load_messages(Store& store, std::string_view conversation_id,
                                                 StoredMark* mark = nullptr);

// Deletes the session; its messages and change sets go with it.
Status store_delete_session(Store& store, std::string_view conversation_id);

// At most 200 conversations that have stored messages, latest update first.
Result<std::vector<SessionSummary>> store_list_sessions(Store& store);

// Touches (or creates) the session row, then upserts the set's row; a later
// save keeps the row's session and created_at.
Status store_save_change_set(Store& store, const ChangeSet& set);

// None when no row has that id.
Result<std::optional<ChangeSet>> store_get_change_set(Store& store, std::string_view id);

// With a conversation: all of its sets, oldest first. Without: the 500 newest
// sets of all conversations, newest first. One unreadable body fails the list.
Result<std::vector<ChangeSet>> store_list_change_sets(Store& store, std::optional<std::string_view> conversation_id);

// The sets whose row is in the state applying, oldest first. Each body is read
// on its own: one that does not read is named in `unreadable` ("Unreadable
// stored change set <id>: <reason>") and the others still come back.
struct ChangeSetsFound {
  std::vector<ChangeSet> sets;
  std::vector<std::string> unreadable;
};
Result<ChangeSetsFound> store_applying_change_sets(Store& store);

// The session title of a transcript: the first line with text of the first
// user message that is not a program note, trimmed, at most 60 characters
// (then "…"); empty when there is none.
std::string session_title(const std::vector<Message>& messages);
std::string session_title(const Transcript& messages);

}  // namespace qd
