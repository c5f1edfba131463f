// Store costs as ratios to a floor measured in the same run: the same rows
// written and read with plain prepared statements on an identical database.
//
//   save_transcript_200: store_save_transcript of 200 messages, against one
//     transaction of upsert + delete + 200 inserts of already-written bodies.
//   list_sessions_1000: store_list_sessions over 1,000 conversations, against
//     the same query prepared once and stepped into plain structs.
//   save_turn_20, save_turn_2000: a turn's save (two new messages) into a
//     cached conversation of 20 or 2,000 messages, against each other and
//     against one transaction of a prepared session update and two prepared
//     inserts (save_turn_floor).

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "store/store.h"

namespace {

namespace fs = std::filesystem;

// The path is worked out on the first call and kept in a function-local static, so later calls
// return the same directory without clearing it again. The process id in the name keeps
// simultaneous runs apart, and main deletes the directory at the end.
fs::path bench_dir() {
  static const fs::path dir = [] {
    fs::path p = fs::temp_directory_path() / ("qd-bench-store-" + std::to_string(getpid()));
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
  }();
  return dir;
}

// Builds n messages in a repeating cycle of four: user question, assistant tool call, tool result,
// long assistant text. The content depends only on the index, so a benchmark and its floor get
// equal data. transcript(200) holds 50 of each kind; transcript(2) is a question and a tool call
// without its result.
std::vector<qd::Message> transcript(int n) {
  std::vector<qd::Message> out;
  for (int i = 0; i < n; ++i) {
    qd::Message m;
    switch (i % 4) {
      case 0:
        m.role = "user";
        m.content = "Please check the inlet boundary condition number " + std::to_string(i) +
                    " and tell me whether the velocity profile matches the measured data.";
        break;
      case 1: {
        m.role = "assistant";
        qd::ToolCall c;
        c.id = "call_" + std::to_string(i);
        c.function.name = "get_boundary";
        c.function.arguments = R"({"name":"inlet","fields":["velocity","turbulence"]})";
        m.tool_calls = std::vector<qd::ToolCall>{c};
        break;
      }
      case 2:
        m.role = "tool";
        // Points back at the call made one step earlier: message 2 answers "call_1".
        m.tool_call_id = "call_" + std::to_string(i - 1);
        m.content = R"({"name":"inlet","velocity":{"x":1.25,"y":0,"z":0},"turbulence":{"intensity":0.05}})";
        break;
      default:
        m.role = "assistant";
        // The Chinese characters, quotes and line break give the JSON writer more to handle than
        // plain letters; quotes and line breaks have to be escaped in JSON.
        m.content = std::string(600, 'a') + " \u4e2d\u6587 \"quoted\"\n";
    }
    out.push_back(std::move(m));
  }
  return out;
}

// A plain connection with the store's settings, on a database the store made.
sqlite3* plain_open(const fs::path& path) {
  {
    // The inner block destroys this handle before the plain connection is opened.
    auto s = qd::store_open(path);  // same schema and journal mode
    if (!s.ok()) std::abort();
  }
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE the open works only on an existing file, which is why store_open
  // has to run first. NOMUTEX is enough because one thread uses the connection.
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_busy_timeout(db, 5000);
  // SQLite keeps this setting per connection, not in the database file, so it has to be set here
  // again.
  sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
  return db;
}

// Saves the same messages under the same id in each iteration, so after the first one the
// conversation already exists, as it does in the floor. Building the messages stays outside the
// timed loop.
void save_transcript_200(benchmark::State& state) {
  auto store = *qd::store_open(bench_dir() / "save.db");
  const auto messages = transcript(200);
  for (auto _ : state) {
    if (!qd::store_save_transcript(*store, "conversation", messages).ok()) state.SkipWithError("save failed");
  }
}

// Writing the JSON bodies and preparing the statements happen before the loop, so the measured
// time is binding, stepping and committing alone.
void save_transcript_200_floor(benchmark::State& state) {
  sqlite3* db = plain_open(bench_dir() / "save-floor.db");
  std::vector<std::string> bodies;
  for (const auto& m : transcript(200)) bodies.push_back(qd::write_message(m));
  sqlite3_stmt *upsert, *del, *ins;
  // ?3 fills both times on a first insert. On a conflict only updated_at changes, so the title and
  // created_at of the existing row stay.
  sqlite3_prepare_v2(db,
                     "INSERT INTO sessions (id, title, created_at, updated_at) VALUES (?1, ?2, ?3, ?3) "
                     "ON CONFLICT(id) DO UPDATE SET updated_at = excluded.updated_at",
                     -1, &upsert, nullptr);
  sqlite3_prepare_v2(db, "DELETE FROM messages WHERE session_id = ?1", -1, &del, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO messages (session_id, seq, body) VALUES (?1, ?2, ?3)", -1, &ins, nullptr);
  for (auto _ : state) {
    // One explicit transaction means one commit for the upsert, the delete and the 200 inserts.
    // Without it each of the 202 statements would commit by itself, and the floor would mostly
    // measure commits.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_bind_text(upsert, 1, "conversation", -1, SQLITE_STATIC);
    sqlite3_bind_text(upsert, 2, "Please check", -1, SQLITE_STATIC);
    sqlite3_bind_int64(upsert, 3, 1);
    sqlite3_step(upsert);
    sqlite3_reset(upsert);
    // The inserts below use seq 0 to 199 again in each iteration, so the old rows must go first.
    sqlite3_bind_text(del, 1, "conversation", -1, SQLITE_STATIC);
    sqlite3_step(del);
    sqlite3_reset(del);
    for (size_t i = 0; i < bodies.size(); ++i) {
      sqlite3_bind_text(ins, 1, "conversation", -1, SQLITE_STATIC);
      sqlite3_bind_int64(ins, 2, static_cast<int64_t>(i));
      // SQLITE_STATIC makes SQLite use the bytes in place without a copy. That holds because
      // bodies is not changed and outlives the statement.
      sqlite3_bind_text(ins, 3, bodies[i].data(), static_cast<int>(bodies[i].size()), SQLITE_STATIC);
      if (sqlite3_step(ins) != SQLITE_DONE) state.SkipWithError("insert failed");
      // A stepped statement must be reset before new values can be bound to it.
      sqlite3_reset(ins);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  // Statements are finalized before the close, since sqlite3_close refuses a connection that still
  // has open ones.
  sqlite3_finalize(upsert);
  sqlite3_finalize(del);
  sqlite3_finalize(ins);
  sqlite3_close(db);
}

// Saving a turn (two new messages) into conversations of `length` messages,
// as the transcript cache does: the store adds what it lacks. Sixteen
// conversations take the saves in turn, so each grows only a little.
constexpr int kTurnConversations = 16;

// Prepares the conversations untimed, then times appending two messages to one list and saving
// that list with its mark. At 400 iterations each conversation takes 25 saves and grows by 50
// messages: from 20 to 70, or from 2000 to 2050.
void save_turn(benchmark::State& state, int length, const char* file) {
  auto store = *qd::store_open(bench_dir() / file);
  // lists and marks share the index c: the mark loaded for a conversation must go with that
  // conversation's list.
  std::vector<qd::Transcript> lists(kTurnConversations);
  std::vector<qd::StoredMark> marks(kTurnConversations);
  for (int c = 0; c < kTurnConversations; ++c) {
    std::vector<qd::Message> all = transcript(length);
    if (!qd::store_save_transcript(*store, "conversation-" + std::to_string(c), all).ok()) std::abort();
    (void)qd::store_load_messages(*store, "conversation-" + std::to_string(c), &marks[static_cast<size_t>(c)]);
    // The messages are moved out only after the save above has used them, so the list in memory
    // and the rows in the database start with the same content.
    for (auto& m : all) {
      lists[static_cast<size_t>(c)].push_back(std::make_shared<qd::HeldMessage>(qd::HeldMessage{std::move(m), {}}));
    }
  }
  const std::vector<qd::Message> turn = transcript(2);
  int k = 0;
  for (auto _ : state) {
    // k = 0 to 15 visits each conversation once, and k = 16 returns to conversation 0.
    const auto c = static_cast<size_t>(k++ % kTurnConversations);
    // Copying the two messages into new held messages is inside the timed loop and counts towards
    // the result.
    for (const auto& m : turn) lists[c].push_back(std::make_shared<qd::HeldMessage>(qd::HeldMessage{m, {}}));
    if (!qd::store_save_transcript(*store, "conversation-" + std::to_string(c), lists[c], marks[c]).ok()) {
      state.SkipWithError("save failed");
    }
  }
}
void save_turn_20(benchmark::State& state) { save_turn(state, 20, "turn-20.db"); }
void save_turn_2000(benchmark::State& state) { save_turn(state, 2000, "turn-2000.db"); }

// The floor of a turn's save: one transaction of a prepared session update
// and two prepared inserts of already-written bodies, with the same sync.
void save_turn_floor(benchmark::State& state) {
  sqlite3* db = plain_open(bench_dir() / "turn-floor.db");
  // The UPDATE in the loop changes only a row that exists, so the session is inserted once
  // beforehand.
  sqlite3_exec(db, "INSERT INTO sessions VALUES ('conversation', 'Please check', 1, 1)", nullptr, nullptr, nullptr);
  std::vector<std::string> bodies;
  for (const auto& m : transcript(2)) bodies.push_back(qd::write_message(m));
  sqlite3_stmt *touch, *ins;
  sqlite3_prepare_v2(db, "UPDATE sessions SET updated_at = ?2 WHERE id = ?1", -1, &touch, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO messages (session_id, seq, body) VALUES (?1, ?2, ?3)", -1, &ins, nullptr);
  // Keeps rising across iterations, as nothing is deleted here: the first turn writes seq 0 and 1,
  // the next 2 and 3. It also serves as updated_at, so the session row gets a new value each time.
  int64_t seq = 0;
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_bind_text(touch, 1, "conversation", -1, SQLITE_STATIC);
    sqlite3_bind_int64(touch, 2, seq);
    sqlite3_step(touch);
    sqlite3_reset(touch);
    for (const auto& body : bodies) {
      sqlite3_bind_text(ins, 1, "conversation", -1, SQLITE_STATIC);
      sqlite3_bind_int64(ins, 2, seq++);
      sqlite3_bind_text(ins, 3, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
      if (sqlite3_step(ins) != SQLITE_DONE) state.SkipWithError("insert failed");
      sqlite3_reset(ins);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(touch);
  sqlite3_finalize(ins);
  sqlite3_close(db);
}

// 1,000 conversations with a few messages each; every tenth has a change set.
void fill_sessions(const fs::path& path) {
  // Both list benchmarks use the same file, and the library may call a benchmark function several
  // times to settle its iteration count. Only the first call fills the database.
  if (fs::exists(path)) return;
  auto store = *qd::store_open(path);
  sqlite3* db = plain_open(path);
  // Puts all 5,100 inserts (1,000 sessions, 4,000 messages, 100 change sets) into one commit,
  // which keeps the setup short.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  const auto messages = transcript(4);
  for (int i = 0; i < 1000; ++i) {
    const std::string id = "conversation-" + std::to_string(i);
    char sql[512];
    // i serves as created_at and updated_at, so the order by time is unambiguous: conversation 999
    // is the newest.
    std::snprintf(sql, sizeof sql, "INSERT INTO sessions VALUES ('%s', 'Title %d', %d, %d)", id.c_str(), i, i, i);
    sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    for (int k = 0; k < 4; ++k) {
      sqlite3_stmt* st;
      sqlite3_prepare_v2(db, "INSERT INTO messages VALUES (?1, ?2, ?3)", -1, &st, nullptr);
      const std::string body = qd::write_message(messages[static_cast<size_t>(k)]);
      sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(st, 2, k);
      sqlite3_bind_text(st, 3, body.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(st);
      sqlite3_finalize(st);
    }
    if (i % 10 == 0) {
      std::snprintf(sql, sizeof sql, "INSERT INTO change_sets VALUES ('cs-%d', '%s', 'pending', %d, %d, '{}')", i,
                    id.c_str(), i, i);
      sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    }
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

void list_sessions_1000(benchmark::State& state) {
  const fs::path path = bench_dir() / "list.db";
  fill_sessions(path);
  auto store = *qd::store_open(path);
  for (auto _ : state) {
    auto list = qd::store_list_sessions(*store);
    // 200 entries are expected out of the 1,000, the same limit as in the floor's query. Any other
    // count marks the run as failed, so that unequal work is not compared.
    if (!list.ok() || list->size() != 200) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(list);
  }
}

void list_sessions_1000_floor(benchmark::State& state) {
  const fs::path path = bench_dir() / "list.db";
  fill_sessions(path);
  sqlite3* db = plain_open(path);
  sqlite3_stmt* q;
  // Returns conversations 999 down to 800, of which 20 have a change set. The EXISTS test drops no
  // row here, since each conversation has four messages, but its cost belongs to the floor.
  sqlite3_prepare_v2(db,
                     "SELECT s.id, s.title, s.created_at, s.updated_at, "
                     "(SELECT COUNT(*) FROM change_sets c WHERE c.session_id = s.id) FROM sessions s "
                     "WHERE EXISTS (SELECT 1 FROM messages m WHERE m.session_id = s.id) "
                     "ORDER BY s.updated_at DESC LIMIT 200",
                     -1, &q, nullptr);
  for (auto _ : state) {
    std::vector<qd::SessionSummary> out;
    while (sqlite3_step(q) == SQLITE_ROW) {
      qd::SessionSummary s;
      // The pointer from sqlite3_column_text is valid only until the next step or reset, so the
      // text is copied into the string at once.
      s.id = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
      s.title = reinterpret_cast<const char*>(sqlite3_column_text(q, 1));
      s.created_at = sqlite3_column_int64(q, 2);
      s.updated_at = sqlite3_column_int64(q, 3);
      s.change_sets = sqlite3_column_int64(q, 4);
      out.push_back(std::move(s));
    }
    sqlite3_reset(q);
    if (out.size() != 200) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(out);
  }
  sqlite3_finalize(q);
  sqlite3_close(db);
}

BENCHMARK(save_transcript_200_floor)->Unit(benchmark::kMicrosecond);
BENCHMARK(save_transcript_200)->Unit(benchmark::kMicrosecond);
// The fixed count makes the turn benchmarks grow their data by the same number of messages. With a
// count chosen by the library, a faster case would run more often and end up with longer
// conversations.
BENCHMARK(save_turn_floor)->Unit(benchmark::kMicrosecond)->Iterations(400);
BENCHMARK(save_turn_20)->Unit(benchmark::kMicrosecond)->Iterations(400);
BENCHMARK(save_turn_2000)->Unit(benchmark::kMicrosecond)->Iterations(400);
BENCHMARK(list_sessions_1000_floor)->Unit(benchmark::kMicrosecond);
BENCHMARK(list_sessions_1000)->Unit(benchmark::kMicrosecond);

// Keeps each run's time per iteration so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // With repetitions the median stands for the case (it comes last).
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if ((r.run_type == Run::RT_Iteration && r.iterations > 0) || median) {
        // A later entry overwrites an earlier one, so a median replaces the single repetitions.
        // The key is the bare function name, which main looks up. Times are in the benchmark's own
        // unit, so cases that are compared must share one.
        times[r.run_name.function_name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

// Runs the benchmarks with the collecting reporter, then prints the ratios. OVER is only a printed
// verdict: the exit code stays 0.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Goals: the store's own work (JSON, titles, binding, checks) adds little
  // to what SQLite has to do anyway.
  const struct {
    // Must equal the benchmark's function name, and its floor must be that name plus "_floor";
    // otherwise the lookup below finds nothing and the line is left out.
    const char* name;
    double goal;
  } goals[] = {{"save_transcript_200", 1.5}, {"list_sessions_1000", 1.5}};
  // A turn's save costs the same whatever the conversation's length, and
  // little above the plain inserts.
  const struct {
    const char* name;
    const char* base;
    double goal;
  } turn_goals[] = {{"save_turn_2000", "save_turn_20", 1.2}, {"save_turn_2000", "save_turn_floor", 1.2},
                    {"save_turn_20", "save_turn_floor", 1.2}};
  for (const auto& g : turn_goals) {
    const auto it = reporter.times.find(g.name);
    const auto base = reporter.times.find(g.base);
    // A case can be absent, for example when a command-line filter left it out. The pair is then
    // skipped, as is a base of zero, which cannot be divided by.
    if (it == reporter.times.end() || base == reporter.times.end() || base->second <= 0) continue;
    const double ratio = it->second / base->second;
    // The unrounded ratio decides: 110 against 100 gives 1.10 and "ok", while 1.204 prints as 1.20
    // and is still "OVER".
    std::printf("ratio %-14s / %-15s %.2f (goal <= %.1f) %s\n", g.name, g.base, ratio, g.goal,
                ratio <= g.goal ? "ok" : "OVER");
  }
  for (const auto& g : goals) {
    const auto it = reporter.times.find(g.name);
    const auto floor = reporter.times.find(std::string(g.name) + "_floor");
    if (it == reporter.times.end() || floor == reporter.times.end() || floor->second <= 0) continue;
    const double ratio = it->second / floor->second;
    std::printf("ratio %-22s %.2f (goal <= %.1f) %s\n", g.name, ratio, g.goal, ratio <= g.goal ? "ok" : "OVER");
  }
  std::error_code ec;
  // With an error code passed in, a failed removal does not throw, and the results already printed
  // stand.
  fs::remove_all(bench_dir(), ec);
  benchmark::Shutdown();
  return 0;
}
