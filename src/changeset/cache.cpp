#include "changeset/changeset.h"
#include "store/store.h"

namespace qd {

void ChangeSetCache::put(const ChangeSet& set) {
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

}  // namespace qd
