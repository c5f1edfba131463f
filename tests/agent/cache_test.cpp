// The transcript cache over the store, against the former cache that wrote
// every save as a whole rewrite: after any sequence of turns, notes, failed
// saves, resets and deletes, app.db holds the same rows.
#include <random>

#include "../store/whole_rewrite.h"
#include "agent_test_support.h"

namespace qd::testing {
namespace {

// The former cache: a conversation's list, loaded once, appended to, and
// written whole on every save.
class FormerCache {
 public:
  explicit FormerCache(WholeRewrite& db) : db_(db) {}

  void load(const std::string& id) {
    if (map_.count(id) != 0) return;
    if (auto stored = read(id)) map_.emplace(id, std::move(*stored));
  }
  bool save(const std::string& id, const std::vector<Message>& added) {
    if (map_.count(id) == 0) {
      auto stored = read(id);
      if (!stored) return false;
      map_.emplace(id, std::move(*stored));
    }
    auto& list = map_[id];
    list.insert(list.end(), added.begin(), added.end());
    return db_.save(id, list);
  }
  void reset(const std::string& id) { map_.erase(id); }

 private:
  std::optional<std::vector<Message>> read(const std::string& id) {
    std::vector<Message> out;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_.db(), "SELECT body FROM messages WHERE session_id = ?1 ORDER BY seq", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) {
      auto m = read_message(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      if (!m.ok()) return std::nullopt;
      out.push_back(*m);
    }
    sqlite3_finalize(st);
    return out;
  }

  WholeRewrite& db_;
  std::map<std::string, std::vector<Message>> map_;
};

class CacheDifferential : public ::testing::Test {
 protected:
  void SetUp() override { store_ = *store_open(dir_ / "app.db"); }
  AgentContext ctx() {
    AgentContext c;
    c.store = store_;
    c.settings = &settings_;
    c.transcripts = &transcripts_;
    c.cancel_handles = &cancel_handles_;
    c.change_sets = &change_sets_;
    c.run_locks = &run_locks_;
    return c;
  }

  TempDir dir_;
  std::shared_ptr<Store> store_;
  SharedSettings settings_;
  TranscriptCache transcripts_;
  CancelHandles cancel_handles_;
  ChangeSetCache change_sets_;
  RunLocks run_locks_;
};

Message random_message(std::mt19937& rng) {
  static const char* roles[] = {"user", "assistant", "tool", "assistant"};
  static const char* texts[] = {"hi", "ok", "Mesh the fan\nplease", "", "done"};
  Message m;
  m.role = roles[rng() % 4];
  m.content = texts[rng() % 5];
  if (m.role == "assistant" && rng() % 3 == 0) {
    m.tool_calls = std::vector<ToolCall>{ToolCall{"call_" + std::to_string(rng() % 9), "function", {"get_units", "{}"}}};
  }
  return m;
}

TEST_F(CacheDifferential, TurnsNotesFailedSavesResetsAndDeletesStoreWhatTheWholeRewriteDid) {
  WholeRewrite model_db(dir_ / "model.db");
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "app.db").c_str(), &raw), SQLITE_OK);
  for (unsigned seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    FormerCache model(model_db);
    std::mt19937 rng(seed);
    const std::string prefix = "s" + std::to_string(seed) + "-";
    for (int step = 0; step < 80; ++step) {
      const std::string id = prefix + (rng() % 3 == 0 ? "b" : "a");
      const unsigned op = rng() % 12;
      if (op < 6) {
        // A turn: its history read at the start, its messages saved at the end;
        // one in five saves fails.
        const bool fault = rng() % 5 == 0;
        (void)load_transcript(ctx(), id);
        model.load(id);
        std::vector<Message> added;
        const size_t n = 1 + rng() % 4;
        for (size_t k = 0; k < n; ++k) added.push_back(random_message(rng));
        if (fault) {
          exec(raw, kFaults);
          exec(model_db.db(), kFaults);
        }
        Status st;
        save_transcript(ctx(), id, added, &st);
        EXPECT_EQ(st.ok(), model.save(id, added));
        EXPECT_EQ(st.ok(), !fault);
        if (fault) {
          exec(raw, kMended);
          exec(model_db.db(), kMended);
        }
      } else if (op < 8) {
        // A note (a reject or undo, a cancelled apply's outcome note).
        Message note;
        note.role = "user";
        note.content = "[Quorin Desk] note " + std::to_string(step);
        append_user_note(ctx(), id, *note.content);
        model.load(id);
        model.save(id, {note});
      } else if (op < 10) {
        chat_reset(ctx(), id);
        model.reset(id);
      } else if (op < 11) {
        ASSERT_TRUE(session_delete(ctx(), id).ok());
        model.reset(id);
        exec(model_db.db(), ("DELETE FROM sessions WHERE id = '" + id + "'").c_str());
      } else {
        // A turn started before a reset saves after it.
        (void)load_transcript(ctx(), id);
        model.load(id);
        chat_reset(ctx(), id);
        model.reset(id);
        std::vector<Message> added = {random_message(rng)};
        Status st;
        save_transcript(ctx(), id, added, &st);
        EXPECT_EQ(st.ok(), model.save(id, added));
      }
      ASSERT_EQ(contents(raw), contents(model_db.db())) << "after step " << step << " (op " << op << ")";
    }
  }
  sqlite3_close(raw);
}

TEST_F(CacheDifferential, ConversationsNotInUseLeaveTheCacheAndComeBackWhole) {
  transcripts_.max_entries = 2;
  auto cached = [&](const std::string& id) {
    std::lock_guard<std::mutex> lock(transcripts_.mutex);
    return transcripts_.map.count(id) != 0;
  };
  Message m;
  m.role = "user";
  m.content = "hello";
  for (const char* id : {"a", "b", "c"}) {
    Status st;
    save_transcript(ctx(), id, {m, m}, &st);
    ASSERT_TRUE(st.ok());
  }
  // Beyond the count the least recently used one left; it reads again whole.
  EXPECT_FALSE(cached("a"));
  EXPECT_TRUE(cached("b") && cached("c"));
  EXPECT_EQ(load_transcript(ctx(), "a").size(), 2u);
  EXPECT_TRUE(cached("a"));
  EXPECT_FALSE(cached("b"));

  // A conversation whose messages could not be saved stays, whatever its
  // age, until a save succeeds.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "app.db").c_str(), &raw), SQLITE_OK);
  exec(raw, kFaults);
  Status failed;
  save_transcript(ctx(), "a", {m}, &failed);
  EXPECT_FALSE(failed.ok());
  transcripts_.idle = std::chrono::steady_clock::duration::zero();
  (void)load_transcript(ctx(), "d");
  (void)load_transcript(ctx(), "e");
  EXPECT_TRUE(cached("a"));
  EXPECT_EQ(load_transcript(ctx(), "a").size(), 3u);
  exec(raw, kMended);
  sqlite3_close(raw);
  Status saved;
  save_transcript(ctx(), "a", {m}, &saved);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(store_load_messages(*store_, "a")->size(), 4u);
  (void)load_transcript(ctx(), "d");
  EXPECT_FALSE(cached("a"));  // idle and saved: gone
  EXPECT_EQ(load_transcript(ctx(), "a").size(), 4u);
}

}  // namespace
}  // namespace qd::testing
