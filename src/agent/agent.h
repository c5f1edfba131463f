// The conversation engine: agent turns (the model's requests, tool calls and
// streamed events), conversation runs with their per-conversation lock and
// cancel signal, the transcript cache, and the chat and session commands.
//
// Everything it shares with the rest of the program is reached through an
// `AgentContext`, which the application's state fills once at start.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/events.h"
#include "agent/llm.h"
#include "agent/messages.h"
#include "bridge/bridge.h"
#include "changeset/changeset.h"
#include "core/core.h"
#include "knowledge/knowledge.h"
#include "settings.h"
#include "store/store.h"

namespace qd {

// One conversation's cached transcript.
struct CachedTranscript {
  // Orders this conversation's store reads and writes, and is held across
  // them, so that the map's lock never is. Taken before the map's lock.
  std::mutex io;
  // Read under TranscriptCache::mutex; changed only by a holder of `io` that
  // also holds TranscriptCache::mutex (so a holder of `io` reads it freely).
  Transcript messages;
  // The stored messages were read. Until then `messages` holds only what
  // could not be saved (the store did not read), kept for the next save.
  bool loaded = false;
  StoredMark stored;  // what of `messages` is in the store; under `io`
  // Under TranscriptCache::mutex: messages not known to be stored (kept
  // until a save succeeds), runs of the conversation under way, last use.
  bool unsaved = false;
  int runs = 0;
  std::chrono::steady_clock::time_point used;
};

// Conversation id -> cached transcript. The cache is the base of every save.
// A conversation not in use (no run under way, nothing unsaved) leaves it
// after `idle`, or when more than `max_entries` are cached, least recently
// used first; it is read from the store again when needed.
struct TranscriptCache {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<CachedTranscript>, std::less<>> map;
  size_t max_entries = 3;
  std::chrono::steady_clock::duration idle = std::chrono::minutes(10);
};

// Conversation id -> the sending side of the running turn's cancel signal.
struct CancelHandles {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<CancelSender>, std::less<>> map;
};

// Conversation id -> its run lock; entries live for the whole process.
struct RunLocks {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<FifoLock>, std::less<>> map;
};

// What the engine uses of the application state. Every pointer outlives the
// runs (the application state lives for the whole process).
struct AgentContext {
  std::shared_ptr<Bridge> bridge;
  std::shared_ptr<KnowledgeBase> knowledge;
  std::shared_ptr<Store> store;
  SharedSettings* settings = nullptr;
  TranscriptCache* transcripts = nullptr;
  CancelHandles* cancel_handles = nullptr;
  ChangeSetCache* change_sets = nullptr;
  RunLocks* run_locks = nullptr;
  Executor executor;                    // the runtime's workers (locks, timers)
  asio::thread_pool* blocking = nullptr;  // knowledge searches run here
};

// ---- Model tools -------------------------------------------------------------------

// The function tools offered to the model: the catalogue's reading and
// writing tools and search_docs; while solving only create_project,
// search_docs and stop_solver.
std::vector<json::Value> tool_definitions(Bridge& bridge, bool solving);
// The same from a catalogue copy the caller already holds.
std::vector<json::Value> tool_definitions_from(const std::vector<json::Value>& catalogue, bool solving);
json::Value stop_solver_tool_definition();
// Names of the catalogue's writing tools, in catalogue order.
std::vector<std::string> write_tool_names(const std::vector<json::Value>& catalogue);

// What a turn offers the model for one catalogue: the definitions written
// as the request body carries them, and the writing tools' names. Made once
// per catalogue and solving flag; turns over the same catalogue share it.
struct ToolOffer {
  WrittenTools tools;
  std::vector<std::string> write_names;
};
std::shared_ptr<const ToolOffer> tool_offer(const std::vector<json::Value>& catalogue, bool solving);

// ---- The agent turn ------------------------------------------------------------------

// The status line of the live session; never fails.
Task<std::string> live_session_status(std::shared_ptr<Bridge> bridge);

inline constexpr std::string_view kSolvingNotice =
    "QUORIN is solving the project right now. Answer questions from the conversation, your knowledge and "
    "search_docs. Two actions are still possible: stop_solver when the user asks to stop the calculation "
    "(results are saved unless they say otherwise), and create_project with copy_of to clone an existing "
    "project. For anything else that would read or change the model, set something up, generate a mesh or run "
    "anything, say that QUORIN is solving, do not plan or propose those steps now, and offer to do them once "
    "the calculation has finished. The results are reported automatically when it ends.";

inline constexpr size_t kMaxToolResultBytes = 40000;
inline constexpr int kMaxRequestsPerTurn = 12;

struct TurnOutput {
  std::vector<Message> new_messages;        // from the new user message to the final answer
  std::vector<json::Value> queued_previews;  // the writes queued in this turn, in call order
};

// One agent turn. The error "cancelled" means the user called it off.
Task<Result<TurnOutput>> agent_turn(AgentContext ctx, AiClientConfig config, Transcript history,
                                    std::string text, std::vector<std::string> images,
                                    std::shared_ptr<EventSink> on_event, CancelWatch cancel);

// The text a tool result is cut to: at most 40,000 bytes at a character
// boundary, then the truncation note.
std::string cut_tool_result(std::string content);

// ---- Conversation runs ---------------------------------------------------------------

// Whether the user text of a turn that fails or is stopped is still stored
// (an apply's outcome note: the model must learn what was written).
enum class TextOnFailure { kDrop, kKeep };

// Runs one message (or program note) through a turn and stores what it made;
// reports everything on `on_event` and never fails. A turn whose messages
// cannot be stored ends with an "error" event instead of "done"; the cached
// transcript keeps them for the next save.
Task<void> run_conversation(AgentContext ctx, std::string conversation_id, std::shared_ptr<EventSink> on_event,
                            std::string text, std::vector<std::string> images,
                            TextOnFailure on_failure = TextOnFailure::kDrop);

// The conversation's messages, shared with the cache (not copied).
Transcript load_transcript(const AgentContext& ctx, std::string_view conversation_id);
// `stored` (when given) receives the store's verdict; a failure is also printed.
uint64_t save_transcript(const AgentContext& ctx, std::string_view conversation_id,
                         const std::vector<Message>& new_messages, Status* stored = nullptr);
void append_user_note(const AgentContext& ctx, std::string_view conversation_id, std::string text,
                      Status* stored = nullptr);
// The text of the "error" event of a turn whose messages could not be stored.
std::string not_saved_text(std::string_view store_error);

// ---- Commands --------------------------------------------------------------------------

// chat_send: null once the run has ended, or an image-check error text.
Task<Result<json::Value>> chat_send(AgentContext ctx, std::string conversation_id, std::string text,
                                    std::optional<std::vector<std::string>> images,
                                    std::shared_ptr<EventSink> on_event);
void chat_cancel(const AgentContext& ctx, std::string_view conversation_id);
void chat_reset(const AgentContext& ctx, std::string_view conversation_id);

Result<json::OrderedValue> session_list(const AgentContext& ctx);
Result<json::Value> session_history(const AgentContext& ctx, std::string_view conversation_id);
Result<json::Value> session_delete(const AgentContext& ctx, std::string_view conversation_id);

// Tool-call id -> whether its stored result was a success.
std::map<std::string, bool> tool_outcomes(const std::vector<Message>& messages);
std::map<std::string, bool> tool_outcomes(const Transcript& messages);

}  // namespace qd
