// Conversation runs: the per-conversation lock, the cancel handle, the
// transcript cache and the closing events of a turn.
#include "agent/agent.h"

#include <algorithm>

namespace qd {

namespace {

void emit(const std::shared_ptr<EventSink>& sink, const AgentEvent& e) {
  if (sink) send_event(*sink, e);
}

constexpr size_t kMaxImages = 4;
constexpr size_t kMaxImageBytes = 8388608;

}  // namespace

namespace {

// Messages made ready for the cache; `write` gives each its request text.
Transcript hold_messages(std::vector<Message> messages, bool write) {
  Transcript out;
  out.reserve(messages.size());
  for (auto& m : messages) {
    auto held = std::make_shared<HeldMessage>();
    held->message = std::move(m);
    if (write) held->request_text = request_message_text(held->message);
    out.push_back(std::move(held));
  }
  return out;
}

// Takes out of the map the conversations not in use that were idle too long
// or are beyond the count, least recently used first; the caller holds the
// map's lock and frees them after letting it go.
std::vector<std::shared_ptr<CachedTranscript>> take_unused(TranscriptCache& cache) {
  std::vector<std::shared_ptr<CachedTranscript>> out;
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string_view>> idle;
  for (const auto& [id, entry] : cache.map) {
    if (entry->runs == 0 && !entry->unsaved) idle.emplace_back(entry->used, id);
  }
  std::sort(idle.begin(), idle.end());
  size_t count = cache.map.size();
  std::vector<std::string> gone;
  for (const auto& [used, id] : idle) {
    if (count <= cache.max_entries && now - used < cache.idle) break;
    gone.emplace_back(id);
    --count;
  }
  for (const auto& id : gone) {
    auto it = cache.map.find(id);
    out.push_back(std::move(it->second));
    cache.map.erase(it);
  }
  return out;
}

// The conversation's entry, made (not loaded) when it has none, marked used.
std::shared_ptr<CachedTranscript> cache_entry(const AgentContext& ctx, std::string_view conversation_id,
                                              int run = 0) {
  std::vector<std::shared_ptr<CachedTranscript>> unused;
  std::shared_ptr<CachedTranscript> entry;
  {
    std::lock_guard<std::mutex> lock(ctx.transcripts->mutex);
    auto it = ctx.transcripts->map.find(conversation_id);
    if (it == ctx.transcripts->map.end()) {
      it = ctx.transcripts->map.emplace(std::string(conversation_id), std::make_shared<CachedTranscript>()).first;
    }
    entry = it->second;
    entry->used = std::chrono::steady_clock::now();
    entry->runs += run;
    unused = take_unused(*ctx.transcripts);
  }
  return entry;  // `unused` is freed here, without the lock
}

// Reads the stored messages into an entry not loaded yet, in front of what
// it kept; the caller holds the entry's `io`. A store error is returned and
// the entry stays as it was.
Status load_entry(const AgentContext& ctx, std::string_view conversation_id, CachedTranscript& entry) {
  if (entry.loaded) return {};
  StoredMark mark;
  auto stored = store_load_messages(*ctx.store, conversation_id, &mark);
  if (!stored.ok()) return err(std::move(stored).error());
  // Read for a look (the history) as often as for a turn: the request texts
  // wait for the first turn.
  Transcript list = hold_messages(std::move(stored).value(), false);
  list.insert(list.end(), entry.messages.begin(), entry.messages.end());
  std::lock_guard<std::mutex> lock(ctx.transcripts->mutex);
  entry.messages = std::move(list);
  entry.loaded = true;
  entry.stored = mark;
  return {};
}

}  // namespace

Transcript load_transcript(const AgentContext& ctx, std::string_view conversation_id) {
  {
    std::lock_guard<std::mutex> lock(ctx.transcripts->mutex);
    auto it = ctx.transcripts->map.find(conversation_id);
    if (it != ctx.transcripts->map.end() && it->second->loaded) {
      it->second->used = std::chrono::steady_clock::now();
      return it->second->messages;
    }
  }
  std::shared_ptr<CachedTranscript> entry = cache_entry(ctx, conversation_id);
  std::lock_guard<std::mutex> io(entry->io);
  // Not loaded, a store that does not read gives what the entry kept (empty
  // unless a save failed the same way): an empty list standing for unread
  // history must never become the base of a save that would wipe the
  // stored messages, which is why the entry stays unloaded.
  if (Status st = load_entry(ctx, conversation_id, *entry); !st.ok()) log_line("store", st.error());
  std::lock_guard<std::mutex> lock(ctx.transcripts->mutex);
  return entry->messages;
}

namespace {

// The history of a turn: the cached transcript, each message with its
// request text, written here once for messages read from the store.
Transcript load_for_turn(const AgentContext& ctx, std::string_view conversation_id) {
  {
    Transcript cached = load_transcript(ctx, conversation_id);
    bool written = true;
    for (const auto& m : cached) written = written && !m->request_text.empty();
    if (written) return cached;
  }
  std::shared_ptr<CachedTranscript> entry = cache_entry(ctx, conversation_id);
  std::lock_guard<std::mutex> io(entry->io);
  if (Status st = load_entry(ctx, conversation_id, *entry); !st.ok()) log_line("store", st.error());
  // `messages` changes only under `io`, which is held: read without the map's lock.
  Transcript list = entry->messages;
  for (auto& m : list) {
    if (!m->request_text.empty()) continue;
    auto held = std::make_shared<HeldMessage>(HeldMessage{m->message, request_message_text(m->message)});
    m = std::move(held);
  }
  std::lock_guard<std::mutex> lock(ctx.transcripts->mutex);
  entry->messages = list;
  return list;
}

}  // namespace

uint64_t save_transcript(const AgentContext& ctx, std::string_view conversation_id,
                         const std::vector<Message>& new_messages, Status* stored) {
  auto report = [&](Status st) {
    if (!st.ok()) log_line("store", st.error());
    if (stored != nullptr) *stored = std::move(st);
  };
  // The entry of a reset or deleted conversation is made again; its save then
  // starts from what is stored, so nothing stored is lost.
  Transcript held = hold_messages(new_messages, true);
  std::shared_ptr<CachedTranscript> entry = cache_entry(ctx, conversation_id);
  std::lock_guard<std::mutex> io(entry->io);
  Status loaded = load_entry(ctx, conversation_id, *entry);
  size_t n = 0;
  {
    std::lock_guard<std::mutex> lock(ctx.transcripts->mutex);
    entry->messages.insert(entry->messages.end(), held.begin(), held.end());
    n = entry->messages.size();
    entry->unsaved = true;
    // Left the cache after this save took it: back in, so that what may not
    // be saved stays kept (a conversation cached anew meanwhile stays).
    ctx.transcripts->map.try_emplace(std::string(conversation_id), entry);
  }
  if (!loaded.ok()) {
    // Kept in the entry, as the user is told, until the stored messages read.
    report(std::move(loaded));
    return n;
  }
  // The store adds what its mark says it lacks, so messages that a failed
  // save left only in the cache go to the store with the next save that
  // succeeds. Only the entry's `io` is held across the write: `messages`
  // changes only under it.
  Status st = store_save_transcript(*ctx.store, conversation_id, entry->messages, entry->stored);
  if (st.ok()) {
    std::lock_guard<std::mutex> lock(ctx.transcripts->mutex);
    entry->unsaved = false;
  }
  report(std::move(st));
  return n;
}

void append_user_note(const AgentContext& ctx, std::string_view conversation_id, std::string text,
                      Status* stored) {
  (void)load_transcript(ctx, conversation_id);
  Message note;
  note.role = "user";
  note.content = std::move(text);
  save_transcript(ctx, conversation_id, {note}, stored);
}

std::string not_saved_text(std::string_view store_error) {
  return "The conversation could not be saved: " + std::string(store_error) +
         ". It is kept while Quorin Desk runs and saved again with the next message.";
}

namespace {

// "done" would tell the page that the conversation is safe.
AgentEvent closing_event(const Status& stored) {
  if (stored.ok()) return event::Done{};
  return event::Error{not_saved_text(stored.error())};
}

}  // namespace

Task<void> run_conversation(AgentContext ctx, std::string conversation_id, std::shared_ptr<EventSink> on_event,
                            std::string text, std::vector<std::string> images, TextOnFailure on_failure) {
  // The turn takes the text; a note that must outlive a failed turn is kept here.
  const std::string kept_text = on_failure == TextOnFailure::kKeep ? text : std::string();
  std::shared_ptr<FifoLock> run_lock;
  {
    std::lock_guard<std::mutex> lock(ctx.run_locks->mutex);
    auto& slot = ctx.run_locks->map[conversation_id];
    if (!slot) slot = std::make_shared<FifoLock>(ctx.executor);
    run_lock = slot;
  }
  FifoLock::Guard permit = co_await run_lock->lock();
  // The conversation stays cached while its run is under way.
  std::shared_ptr<CachedTranscript> pinned = cache_entry(ctx, conversation_id, 1);

  Transcript history = load_for_turn(ctx, conversation_id);

  auto sender = std::make_shared<CancelSender>(ctx.executor);
  CancelWatch cancel = sender->subscribe();
  std::shared_ptr<CancelSender> replaced;
  {
    std::lock_guard<std::mutex> lock(ctx.cancel_handles->mutex);
    auto& slot = ctx.cancel_handles->map[conversation_id];
    replaced = std::move(slot);
    slot = sender;
  }
  replaced.reset();  // a stale handle's receivers count its loss as a cancel
  sender.reset();    // the map holds the only sending side now

  const AiClientConfig config = ai_client_config(ctx.settings->get());

  auto outcome = co_await agent_turn(ctx, config, std::move(history), std::move(text), std::move(images),
                                     on_event, cancel);

  std::shared_ptr<CancelSender> removed;
  {
    std::lock_guard<std::mutex> lock(ctx.cancel_handles->mutex);
    auto it = ctx.cancel_handles->map.find(conversation_id);
    if (it != ctx.cancel_handles->map.end()) {
      removed = std::move(it->second);
      ctx.cancel_handles->map.erase(it);
    }
  }
  removed.reset();

  if (outcome.ok()) {
    TurnOutput out = std::move(outcome).value();
    Status stored;
    const uint64_t n = save_transcript(ctx, conversation_id, out.new_messages, &stored);
    if (!out.queued_previews.empty()) {
      std::vector<Operation> ops;
      for (size_t i = 0; i < out.queued_previews.size(); ++i) {
        ops.push_back(proposed_operation(i, std::move(out.queued_previews[i])));
      }
      ChangeSet set = new_change_set(conversation_id, attached_project(*ctx.bridge), std::move(ops));
      set.after_message = n;
      save_change_set(*ctx.change_sets, *ctx.store, set);
      emit(on_event, event::ChangeSetUpdate{std::make_shared<const ChangeSet>(std::move(set))});
    }
    emit(on_event, closing_event(stored));
  } else {
    Status stored;
    if (on_failure == TextOnFailure::kKeep) append_user_note(ctx, conversation_id, kept_text, &stored);
    if (outcome.error() == "cancelled") {
      emit(on_event, closing_event(stored));
    } else {
      std::string message = outcome.error();
      if (!stored.ok()) message += " " + not_saved_text(stored.error());
      emit(on_event, event::Error{std::move(message)});
    }
  }
  {
    std::lock_guard<std::mutex> lock(ctx.transcripts->mutex);
    --pinned->runs;
  }
  permit.release();
}

Task<Result<json::Value>> chat_send(AgentContext ctx, std::string conversation_id, std::string text,
                                    std::optional<std::vector<std::string>> images,
                                    std::shared_ptr<EventSink> on_event) {
  std::vector<std::string> list = images.value_or(std::vector<std::string>{});
  if (list.size() > kMaxImages) {
    co_return err("Attach at most " + std::to_string(kMaxImages) + " images per message.");
  }
  for (const auto& image : list) {
    if (!starts_with(image, "data:image/") || image.size() > kMaxImageBytes) {
      co_return err(std::string("Images must be pictures of at most 8 MB."));
    }
  }
  co_await run_conversation(ctx, std::move(conversation_id), std::move(on_event), std::move(text),
                            std::move(list));
  co_return json::Value(nullptr);
}

void chat_cancel(const AgentContext& ctx, std::string_view conversation_id) {
  std::lock_guard<std::mutex> lock(ctx.cancel_handles->mutex);
  auto it = ctx.cancel_handles->map.find(conversation_id);
  if (it != ctx.cancel_handles->map.end() && it->second) it->second->send(true);
}

void chat_reset(const AgentContext& ctx, std::string_view conversation_id) {
  {
    std::lock_guard<std::mutex> lock(ctx.transcripts->mutex);
    auto it = ctx.transcripts->map.find(conversation_id);
    // A save still holding the entry finishes on its own copy.
    if (it != ctx.transcripts->map.end()) ctx.transcripts->map.erase(it);
  }
  ctx.change_sets->erase_conversation(conversation_id);
}

}  // namespace qd
