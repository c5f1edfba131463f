/*
 * Checks the in-memory cache of change sets and the save that writes through it to the store. Sets
 * are copied in and out, so changing a set in hand does nothing until it is put again. The cached
 * copy outranks both a copy read from elsewhere and the stored row. When the store refuses a
 * write, the two disagree and the cache stays the newer one.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "changeset/changeset.h"
#include "store/store.h"
#include "support/test_support.h"

namespace qd {
namespace {

ChangeSet make(std::string id, std::string conversation) {
  ChangeSet s;
  s.id = std::move(id);
  s.conversation_id = std::move(conversation);
  s.operations.push_back(proposed_operation(0, json::Value{{"summary", "S"}}));
  return s;
}

TEST(ChangeSetCache, CopiesInAndOut) {
  ChangeSetCache cache;
  ChangeSet a = make("cs-1", "c1");
  cache.put(a);
  a.state = SetState::kRejected;  // the cache holds its own copy
  EXPECT_EQ(cache.get("cs-1")->state, SetState::kPending);
  cache.put(a);
  EXPECT_EQ(cache.get("cs-1")->state, SetState::kRejected);
  // The pending copy must not replace the rejected one; otherwise a stale read would undo a
  // decision.
  cache.put_if_missing(make("cs-1", "c1"));
  EXPECT_EQ(cache.get("cs-1")->state, SetState::kRejected);
  cache.put_if_missing(make("cs-2", "c2"));
  cache.put(make("cs-3", "c1"));
  EXPECT_FALSE(cache.get("cs-9").has_value());

  std::vector<ChangeSet> listed{make("cs-1", "c1"), make("cs-9", "c9"), make("cs-2", "c2")};
  // Swaps a listed set for the cached copy of the same id, so cs-1 becomes rejected. The cache
  // does not know cs-9, which stays as it was.
  cache.overlay(listed);
  EXPECT_EQ(listed[0].state, SetState::kRejected);
  EXPECT_EQ(listed[1].id, "cs-9");
  EXPECT_EQ(listed[2], make("cs-2", "c2"));

  cache.erase_conversation("c1");
  EXPECT_FALSE(cache.get("cs-1").has_value());
  EXPECT_FALSE(cache.get("cs-3").has_value());
  EXPECT_TRUE(cache.get("cs-2").has_value());
}

TEST(ChangeSetCache, SaveGoesToCacheThenStoreAndPrintsStoreErrors) {
  qd::testing::TempDir dir;
  auto store = store_open(dir / "app.db");
  ASSERT_TRUE(store.ok()) << store.error();
  ChangeSetCache cache;
  ChangeSet set = make("cs-5", "c1");
  ::testing::internal::CaptureStderr();
  save_change_set(cache, **store, set);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(cache.get("cs-5"), set);
  EXPECT_EQ(*store_get_change_set(**store, "cs-5"), set);

  // Make the row write fail behind the store's back.
  sqlite3* raw = nullptr;
  // The set was already saved once, so the next save updates its row and sets off the trigger,
  // which aborts it with "no room".
  ASSERT_EQ(sqlite3_open((dir / "app.db").c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TRIGGER fault BEFORE UPDATE ON change_sets BEGIN SELECT RAISE(ABORT, 'no room'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  set.state = SetState::kRejected;
  ::testing::internal::CaptureStderr();
  save_change_set(cache, **store, set);
  // The failure is printed and not returned, so the caller cannot tell it from success.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[store] Database error: no room\n");
  EXPECT_EQ(cache.get("cs-5")->state, SetState::kRejected);  // the newer copy stays current
  EXPECT_EQ((*store_get_change_set(**store, "cs-5"))->state, SetState::kPending);
}

}  // namespace
}  // namespace qd
