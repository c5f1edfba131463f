/*
 * Keeps the process's current copy of each change set and decides which caller may move a set out
 * of Pending. A set enters through put or through claim, which checks and changes its state under
 * one lock; an apply then owns the id until it calls release. That ownership separates a running
 * apply from an orphaned one, which take_over_orphan finishes as interrupted. Copies are made on
 * the way in and out, so a caller's edits stay private until saved again.
 */
#include "changeset/changeset.h"
#include "store/store.h"

namespace qd {

void ChangeSetCache::put(const ChangeSet& set) {
  // Cloned before locking, so that copying a large set does not hold up other callers.
  ChangeSet copy = change_set_clone(set);
  std::lock_guard<std::mutex> lock(mutex_);
  sets_.insert_or_assign(copy.id, std::move(copy));
}

void ChangeSetCache::put_if_missing(const ChangeSet& set) {
  ChangeSet copy = change_set_clone(set);
  std::lock_guard<std::mutex> lock(mutex_);
  sets_.try_emplace(copy.id, std::move(copy));
}

std::optional<ChangeSet> ChangeSetCache::get(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sets_.find(id);
  if (it == sets_.end()) return std::nullopt;
  return change_set_clone(it->second);
}

void ChangeSetCache::erase_conversation(std::string_view conversation_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(sets_, [&](const auto& entry) { return entry.second.conversation_id == conversation_id; });
}

void ChangeSetCache::overlay(std::vector<ChangeSet>& sets) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& set : sets) {
    auto it = sets_.find(set.id);
    if (it != sets_.end()) set = change_set_clone(it->second);
  }
}

void save_change_set(ChangeSetCache& cache, Store& store, const ChangeSet& set) {
  cache.put(set);
  Status st = store_save_change_set(store, set);
  if (!st.ok()) log_line("store", st.error());
}

// Operations that stood at verified, applying and proposed end as verified, unverifiable and
// skipped. A set in another state is left untouched, so a second call changes nothing.
void finish_interrupted(ChangeSet& set) {
  if (set.state != SetState::kApplying) return;
  set.state = SetState::kApplied;
  for (auto& op : set.operations) {
    if (op.status == OpStatus::kApplying) {
      // It may have been written: only a read-back can tell.
      op.status = OpStatus::kUnverifiable;
      op.error = std::string(kInterrupted);
    } else if (op.status == OpStatus::kProposed) {
      op.status = OpStatus::kSkipped;
      op.error = std::string(kInterrupted);
    }
  }
}

Result<ChangeSet> ChangeSetCache::claim(const ChangeSet& loaded, SetState to) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (owned_.count(loaded.id) != 0) return err(std::string(kAlreadyDecided));
  auto it = sets_.find(loaded.id);
  // `loaded` may be old by now. If two applies both loaded the set as Pending, the second finds
  // the first one's cached Applying copy here and is refused.
  ChangeSet set = change_set_clone(it != sets_.end() ? it->second : loaded);
  if (set.state != SetState::kPending) return err(std::string(kAlreadyDecided));
  set.state = to;
  if (to == SetState::kRejected) {
    for (auto& op : set.operations) {
      if (op.status == OpStatus::kProposed) op.status = OpStatus::kRejected;
    }
  }
  sets_.insert_or_assign(set.id, change_set_clone(set));
  // Only an apply goes on working after this call; a rejection is complete here and needs no
  // owner.
  if (to == SetState::kApplying) ++owned_[set.id];
  return set;
}

void ChangeSetCache::release(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = owned_.find(id);
  if (it != owned_.end() && --it->second <= 0) owned_.erase(it);
}

bool ChangeSetCache::owned(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return owned_.count(id) != 0;
}

bool ChangeSetCache::take_over_orphan(ChangeSet& set) {
  if (set.state != SetState::kApplying) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  // Checked before the cached state, because a running apply also shows as Applying and must not
  // be finished under its hands.
  if (owned_.count(set.id) != 0) return false;
  auto it = sets_.find(set.id);
  if (it != sets_.end() && it->second.state != SetState::kApplying) {
    // An apply that ended after `set` was read has cached its final copy.
    set = change_set_clone(it->second);
    return false;
  }
  if (it != sets_.end()) set = change_set_clone(it->second);
  finish_interrupted(set);
  // Cached under the same lock as the check, so a second caller finds the set already Applied and
  // gets false.
  sets_.insert_or_assign(set.id, change_set_clone(set));
  return true;
}

}  // namespace qd
