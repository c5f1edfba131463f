// The store's saves of a cached transcript write only what changed; what
// app.db holds afterwards must be row for row what the former whole rewrite
// (delete every message row, insert them all again) would hold. Both run here
// on their own database against the same random sequences of saves, including
// saves from readers whose knowledge of the rows has gone stale.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>

#include "store/store.h"
#include "support/test_support.h"
#include "whole_rewrite.h"

namespace qd {
namespace {

using namespace qd::testing;

// A reader of one conversation as the cache holds it: its list and its mark.
struct Reader {
  std::string id;
  Transcript list;
  StoredMark mark;
};

Message random_message(std::mt19937& rng) {
  static const char* roles[] = {"user", "assistant", "tool", "user"};
  static const char* texts[] = {"hi", "ok", "[Quorin Desk] note", "Mesh the fan\nplease", "", "ok"};
  Message m;
  m.role = roles[rng() % 4];
  m.content = texts[rng() % 6];
  if (rng() % 5 == 0) m.content.reset();
  return m;
}

TEST(StoreDifferential, SavesOfStaleAndFreshReadersMatchTheWholeRewrite) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir dir;
    auto store = *store_open(dir / "app.db");
    WholeRewrite model(dir / "model.db");
    sqlite3* raw = nullptr;
    sqlite3_open((dir / "app.db").c_str(), &raw);
    std::mt19937 rng(seed);
    std::vector<Reader> readers;
    for (int r = 0; r < 4; ++r) readers.push_back(Reader{r < 3 ? "a" : "b", {}, {}});

    for (int step = 0; step < 120; ++step) {
      Reader& r = readers[rng() % readers.size()];
      const unsigned op = rng() % 10;
      if (op < 5) {
        // A save after a turn or a note: new messages at the end.
        const size_t added = 1 + rng() % 3;
        for (size_t k = 0; k < added; ++k) {
          auto held = std::make_shared<HeldMessage>();
          held->message = random_message(rng);
          r.list.push_back(std::move(held));
        }
        const bool fault = rng() % 6 == 0;
        if (fault) {
          exec(raw, kFaults);
          exec(model.db(), kFaults);
        }
        std::vector<Message> plain;
        for (const auto& m : r.list) plain.push_back(m->message);
        const StoredMark before = r.mark;
        const bool saved = store_save_transcript(*store, r.id, r.list, r.mark).ok();
        EXPECT_EQ(saved, model.save(r.id, plain));
        EXPECT_EQ(saved, !fault);
        if (!saved) {
          EXPECT_EQ(r.mark.rows, before.rows);
          EXPECT_EQ(r.mark.generation, before.generation);
        }
        if (fault) {
          exec(raw, kMended);
          exec(model.db(), kMended);
        }
      } else if (op < 8) {
        // Reloaded from the store (a reset, or a first load). The other
        // readers of the conversation keep what they hold and have gone
        // stale once this one saves.
        auto loaded = store_load_messages(*store, r.id, &r.mark);
        ASSERT_TRUE(loaded.ok());
        r.list.clear();
        for (auto& m : *loaded) r.list.push_back(std::make_shared<HeldMessage>(HeldMessage{std::move(m), {}}));
      } else {
        ASSERT_TRUE(store_delete_session(*store, r.id).ok());
        exec(model.db(), ("DELETE FROM sessions WHERE id = '" + r.id + "'").c_str());
      }
      ASSERT_EQ(contents(raw), contents(model.db())) << "after step " << step << " (op " << op << ")";
    }
    sqlite3_close(raw);
  }
}

}  // namespace
}  // namespace qd
