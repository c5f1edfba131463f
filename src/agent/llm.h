// The AI service client: where the service is and how it is reached, the
// streamed chat-completion request of an agent turn, and speech
// transcription. Also the HTTP client (agent/http.h) that every module which
// talks to the network shares.
//
// The service is any OpenAI-compatible chat-completions service. Its base
// address comes from QUORIN_AI_BASE_URL (else the build's default) and its
// bearer credential from QUORIN_AI_API_KEY, taken out of the environment at
// start (keep_ai_api_key). The credential is never written to a file, a log line or an error
// text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/http.h"
#include "agent/messages.h"
#include "core/core.h"
#include "settings.h"

namespace qd {

// ---- Configuration -------------------------------------------------------------

// What one use of the AI service needs; built anew for each conversation run,
// transcription and connection test, never stored.
struct AiClientConfig {
  std::string api_key;   // bearer credential; empty when none is configured
  std::string base_url;  // such as https://host/v1
  std::string model;     // always "quorin-desk"
  std::string proxy;     // the settings' proxy text, trimmed
  std::string provider;  // always "builtin"
  bool use_proxy = false;
};

// Reads the settings' proxy choice and the service's address and credential
// from the environment. The caller holds the settings lock for this call only.
AiClientConfig ai_client_config(const Settings& settings);

// Moves the credential out of the process environment (QUORIN_AI_API_KEY)
// into memory, where ai_client_config finds it from then on. The program
// calls it once at start, before any thread, web view or child process
// exists, so that none of them inherits the credential. Until it is called
// (tests, tools), ai_client_config reads the environment.
void keep_ai_api_key();

// The one factory of HTTP clients: a 15 s connect time-out and the proxy
// choice of the configuration. Errors: "Invalid proxy address {url}: {error}",
// "Could not create the HTTP client: {chain}".
Result<std::shared_ptr<HttpClient>> build_http_client(const AiClientConfig& config);

// The service's name in error texts: the host part of a base address
// ("https://host:8080/v1/" gives "host:8080").
std::string endpoint_label(std::string_view base_url);

// The text of an error answer: its "/error/message" string when the body is
// JSON holding one, else the whole body trimmed.
std::string api_error_text(std::string_view body);

// "No API key is configured for {host}. Set QUORIN_AI_API_KEY before
// starting Quorin Desk." (this platform configures the service only through
// the environment).
std::string missing_key_error(const AiClientConfig& config);
// Without a base address (neither QUORIN_AI_BASE_URL nor the build's).
extern const char kNoAiServiceError[];
// The text for a service that cannot be called as configured: no base
// address, or no credential; nullopt when both are there.
std::optional<std::string> missing_configuration_error(const AiClientConfig& config);

// ---- Chat completion -------------------------------------------------------------

// The messages as the chat service receives them (keys in ascending byte
// order); the images of the three newest user messages are sent, older ones
// are replaced by a note.
std::vector<json::Value> request_messages(const std::vector<Message>& messages);

// Tool definitions already written as the request body carries them, so a
// turn writes its catalogue's definitions once rather than in every request.
struct WrittenTools {
  std::string json;  // the definitions array's JSON text; empty for none
};
// `tools` (a JSON array, or null/empty for none) written for a request body.
WrittenTools write_tools(const json::Value& tools);

// The JSON body of a streamed chat request: model, messages, tools (left out
// when empty), temperature and stream, in this order.
std::string chat_request_body(const AiClientConfig& config, const std::vector<Message>& messages,
                              const json::Value& tools);
std::string chat_request_body(const AiClientConfig& config, const std::vector<Message>& messages,
                              const WrittenTools& tools);

// One message as a request body carries it when its images are not sent
// (every message without images is always written so).
std::string request_message_text(const Message& m);

// A message of a request body, with its text from request_message_text when
// that was written beforehand (null or empty: written for this body).
struct RequestMessage {
  const Message* message = nullptr;
  const std::string* written = nullptr;
};
// The same body as for the messages themselves, byte for byte.
std::string chat_request_body(const AiClientConfig& config, const std::vector<RequestMessage>& messages,
                              const WrittenTools& tools);

// How one streamed chat request ended when it did not fail.
struct ChatOutcome {
  bool cancelled = false;  // the cancel watch fired; `message` is then empty
  Message message;         // the assistant message: text and/or tool calls
  // Positions of the tool calls whose id the stream generated (the service
  // gave none); their ids may be replaced, the others must stay as given.
  std::vector<size_t> generated_ids;
};

// Receives every piece of answer text as it arrives, in order, from the
// calling task (never from another thread), before the next chunk is awaited.
// The agent turn sends each piece as a "delta" event.
using DeltaHandler = std::function<void(const std::string& piece)>;

// One streamed chat-completion request: POST {base_url}/chat/completions with
// the messages and the tool definitions (a JSON array, or null/empty for
// none), forwarding answer text to `on_delta` and merging tool-call
// fragments into the returned assistant message.
//
// Cancel: the call looks at `cancel` before sending and first at every
// wake-up; the transfer watches it too (within 50 ms even while the service
// sends nothing), so a cancel ends the call with `cancelled` set and closes
// the connection. Pass the run's watch here; racing the task against it from
// outside is not needed (and abandoning the task also closes the connection).
//
// Errors are texts for the user, such as "the AI service returned 401
// Unauthorized: bad key" or "The AI service stream broke off: ...". Delta
// pieces already handed out stay handed out.
//
// The references must stay valid until the task completes; pass named values
// rather than temporaries (g++ 12 mishandles temporaries given to coroutine
// parameters inside a co_await expression).
Task<Result<ChatOutcome>> stream_chat_completion(HttpClient& client, const AiClientConfig& config,
                                                 const std::vector<Message>& messages, const json::Value& tools,
                                                 DeltaHandler on_delta, CancelWatch cancel);
// The same with the definitions written beforehand.
Task<Result<ChatOutcome>> stream_chat_completion(HttpClient& client, const AiClientConfig& config,
                                                 const std::vector<Message>& messages, const WrittenTools& tools,
                                                 DeltaHandler on_delta, CancelWatch cancel);
// The same with messages whose texts may be written beforehand.
Task<Result<ChatOutcome>> stream_chat_completion(HttpClient& client, const AiClientConfig& config,
                                                 const std::vector<RequestMessage>& messages,
                                                 const WrittenTools& tools, DeltaHandler on_delta,
                                                 CancelWatch cancel);

// ---- The stream reader (used by stream_chat_completion; exposed for tests) ----

// The state of one streamed answer.
struct StreamState {
  std::string line;  // received bytes after the last line feed
  std::string content;
  std::vector<ToolCall> tool_calls;
  bool done = false;  // "data: [DONE]" arrived
  size_t answer_bytes = 0;  // content plus every tool call's name and arguments
  bool too_long = false;    // the answer went over kMaxStreamAnswer
  bool service_error = false;  // a chunk reported an error (the answer is incomplete)
  std::vector<size_t> generated_ids;  // set by finish_stream
};

// Bounds against a faulty service: a tool-call index above this, or an
// unfinished line longer than kMaxStreamLine, fails as an unreadable chunk.
inline constexpr uint64_t kMaxToolCallIndex = 255;
inline constexpr size_t kMaxStreamLine = 16u << 20;
// One answer's text plus its tool calls' names and arguments may not grow
// beyond this; a longer answer fails as a broken stream (`too_long` set).
inline constexpr size_t kMaxStreamAnswer = 32u << 20;

// Appends received bytes and handles every completed line; returns the
// answer-text pieces of those lines in order. A character split between two
// chunks comes out whole.
Result<std::vector<std::string>> feed_stream(StreamState& state, std::string_view bytes);
// The same into `pieces` (cleared first), whose storage a reader keeps from
// one network read to the next. On an error `pieces` holds the pieces of the
// lines before the one that failed: every whole line received before a
// fault (the answer cap, an unreadable chunk, a reported error) is handed
// out, however the bytes were split between reads.
Status feed_stream_into(StreamState& state, std::string_view bytes, std::vector<std::string>& pieces);
// Handles one line (already trimmed): a "data:" line's chunk, "[DONE]", or
// nothing. Returns the line's answer-text piece when it has one. A chunk
// holding an error (not null) fails with "the service reported an error:
// {message}" and sets `service_error`.
Result<std::optional<std::string>> stream_line(StreamState& state, std::string_view line);
// Handles a last line without a line feed and builds the assistant message;
// "the stream ended before any answer arrived" when nothing came.
Result<Message> finish_stream(StreamState& state);
// Gives each call without an id the id "call_{n}" with the smallest n whose
// id is neither in `taken` nor held by any call of the list (given or
// generated); ids already given are never changed. `generated`, when not
// null, receives the positions of the calls that got an id.
std::vector<ToolCall> fill_tool_call_ids(std::vector<ToolCall> calls, const std::set<std::string>& taken = {},
                                         std::vector<size_t>* generated = nullptr);

// ---- Speech transcription ---------------------------------------------------------

// The payload of a page command: JSON arguments or raw bytes.
using CommandPayload = std::variant<json::Value, std::vector<uint8_t>>;

// The largest recording accepted (8 MiB, about 2 minutes of speech).
inline constexpr size_t kMaxRecordingBytes = 8u << 20;

// The voice_transcribe command: uploads the recording (raw bytes, a WAV
// file) to {base}/v1/tools/asr and answers the recognised text, trimmed, as a
// JSON string. The payload and size checks and the credential check come
// before anything is sent. `settings` is a copy taken under the settings lock
// (pass a named copy, not a temporary). No time limit besides the request's
// own 90 s is needed; the call holds nothing once it returns.
Task<Result<json::Value>> voice_transcribe(CommandPayload payload, Settings settings);

// The transcription endpoint of a base address: trailing "/" and one trailing
// "/v1" removed, then "/v1/tools/asr".
std::string transcription_url(std::string_view base_url);

}  // namespace qd
