// Speech transcription: the page's recording is uploaded to the AI service's
// speech-recognition endpoint as a multipart form.
#include <chrono>

#include "agent/llm.h"

namespace qd {

namespace {

// 1u << 20 is 1048576 bytes, the limit for a successful reply; a refused request's body is read
// under kMaxErrorBody instead.
constexpr size_t kMaxTranscriptBody = 1u << 20;

// Each phrase lands in the middle of voice_transcribe's message, hence no capital and no full
// stop. A status not listed, such as 500, gets the default phrase.
std::string_view reason_for(int status) {
  switch (status) {
    case 400: return "the audio format was not accepted";
    case 401:
    case 403: return "the API key was rejected";
    case 404: return "this endpoint has no speech recognition (check the Base URL)";
    case 413: return "the recording is too long";
    case 429:
    case 503: return "the service is busy, try again";
    default: return "the request failed";
  }
}

Result<std::string> read_transcript_text(std::string_view body) {
  auto node = json::parse_node(body);
  if (!node.ok()) return err(std::move(node).error());
  std::string text;
  Status st = json::read_record(*node, "Transcript",
                                {{"text", true, [&](const json::Node& v) { return json::read_string(v, &text); }}});
  if (!st.ok()) return err(std::move(st).error());
  return text;
}

}  // namespace

// Trailing slashes go first, or the "/v1" test would miss a base ending in "/v1/". A base of
// "host/v1/" becomes "host/v1", then "host", and gives "host/v1/tools/asr"; plain "host" gives the
// same.
std::string transcription_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  if (ends_with(base_url, "/v1")) base_url.remove_suffix(3);
  return std::string(base_url) + "/v1/tools/asr";
}

// Both parameters are taken by value because the coroutine may suspend at each co_await:
// `recording` points into `payload`, which lives in the coroutine frame. The local checks come
// before the request is opened, so unusable input costs no network call.
Task<Result<json::Value>> voice_transcribe(CommandPayload payload, Settings settings) {
  const auto* recording = std::get_if<std::vector<uint8_t>>(&payload);
  if (recording == nullptr) co_return err("Expected the recording as binary data.");
  const AiClientConfig config = ai_client_config(settings);
  if (recording->empty()) co_return err("The recording is empty.");
  if (recording->size() > kMaxRecordingBytes) co_return err("The recording is too long (8 MiB, about 2 minutes).");
  if (auto missing = missing_configuration_error(config)) co_return err(std::move(*missing));
  const std::string label = endpoint_label(config.base_url);
  // A service may echo the credential: none of its texts shows it.
  const std::string secret = redactable_credential(config.api_key);
  // Capturing `secret` by reference holds because both live in the same coroutine frame until the
  // last co_return.
  auto failed = [&secret](std::string text) -> Result<json::Value> { return err(redact_secret(std::move(text), secret)); };

  HttpRequest request;
  request.method = "POST";
  request.url = transcription_url(config.base_url);
  request.bearer_token = config.api_key;
  request.timeout = std::chrono::seconds(90);
  // The size is passed explicitly, so zero bytes inside the audio do not cut the string short.
  request.form.push_back(FormPart{"file", "speech.wav", "audio/wav",
                                  std::string(reinterpret_cast<const char*>(recording->data()), recording->size())});

  auto client = build_http_client(config);
  if (!client.ok()) co_return err(std::move(client).error());

  const std::string request_failed = "Speech recognition request to " + label + " failed: ";
  auto opened = co_await (*client)->open(std::move(request));
  if (!opened.ok()) co_return failed(request_failed + error_chain_text(opened.error()));
  std::unique_ptr<HttpStream> stream = std::move(opened.value());

  if (!stream->success()) {
    const std::string body = to_valid_utf8(co_await stream->read_prefix(kMaxErrorBody));
    // If api_error_text adds nothing, the message ends in "). " and the trim below removes the
    // last space.
    const std::string message = "Speech recognition: " + std::string(reason_for(stream->status())) + " (" +
                                status_text(stream->status()) + "). " + api_error_text(body);
    co_return failed(trim_unicode_copy(message));
  }

  auto body = co_await stream->read_to_end(kMaxTranscriptBody);
  if (!body.ok()) {
    // Running out of time while the answer arrives is still the request failing.
    if (body.error().timed_out) co_return failed(request_failed + error_chain_text(body.error()));
    co_return failed("Unexpected speech recognition reply: " + error_chain_text(body.error()));
  }
  auto text = read_transcript_text(*body);
  if (!text.ok()) co_return failed("Unexpected speech recognition reply: " + text.error());
  // A successful text is redacted too. One holding only white space trims to an empty string and
  // still counts as success.
  co_return json::Value(redact_secret(trim_unicode_copy(*text), secret));
}

}  // namespace qd
