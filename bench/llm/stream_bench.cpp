// The chat stream, as ratios to floors measured in the same run:
//
// - the stream reader on a long recorded-style stream, against merely
//   splitting the same bytes into lines (without copying them);
// - one streamed chat request over HTTP (2,000 text deltas and 5 tool calls
//   from a fast local service), against a plain libcurl reader posting the
//   same request body to the same service: wall time and CPU time.
//
// The stream repeats the shape of a real service's answer: text deltas with
// the usual envelope (id, model, fingerprint, logprobs), then parallel
// tool-call fragments, cut into network-sized chunks of varying length.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "agent/llm.h"
#include "clocks.h"
#include "llm/local_service.h"

namespace {

std::vector<std::string> recorded_stream() {
  const std::string head =
      R"("id":"chatcmpl-C6I0P9G7T9NwAZH0Y9yOPkFUzbAve","object":"chat.completion.chunk","created":1755615217,)"
      R"("model":"gpt-4.1-mini-2025-04-14","service_tier":"default","system_fingerprint":"fp_3f58d112f7")";
  const char* words[] = {" The", " mesh", " converges", " after", " 120", " iterations;", " résidu", " 1e-6", ".",
                         "\n"};
  std::string bytes;
  for (int i = 0; i < 40000; ++i) {
    bytes += "data: {" + head + R"(,"choices":[{"index":0,"delta":{"content":)" +
             qd::json::dump(qd::json::Value(words[i % 10])) +
             R"(},"logprobs":null,"finish_reason":null}],"obfuscation":"ZP"})" + "\n\n";
  }
  for (int call = 0; call < 4; ++call) {
    bytes += "data: {" + head + R"(,"choices":[{"index":0,"delta":{"tool_calls":[{"index":)" +
             std::to_string(call) + R"(,"id":"call_)" + std::to_string(call) +
             R"(","type":"function","function":{"name":"get_value","arguments":""}}]}}]})" + "\n\n";
    for (int frag = 0; frag < 2000; ++frag) {
      bytes += "data: {" + head + R"(,"choices":[{"index":0,"delta":{"tool_calls":[{"index":)" +
               std::to_string(call) + R"(,"function":{"arguments":"{\"path\": \"a"}}]}}]})" + "\n\n";
    }
  }
  bytes += "data: [DONE]\n\n";
  std::vector<std::string> chunks;
  size_t at = 0;
  for (size_t k = 0; at < bytes.size(); ++k) {
    const size_t len = 700 + (k * 977) % 3500;
    chunks.push_back(bytes.substr(at, len));
    at += len;
  }
  return chunks;
}

const std::vector<std::string>& stream() {
  static const std::vector<std::string> s = recorded_stream();
  return s;
}

size_t stream_bytes() {
  size_t n = 0;
  for (const auto& c : stream()) n += c.size();
  return n;
}

// The floor: cut at line feeds, carrying only an unfinished line across
// chunks; a line inside one chunk is looked at where it lies.
size_t split_lines(const std::vector<std::string>& chunks) {
  std::string carry;
  size_t total = 0;
  for (const auto& chunk : chunks) {
    const std::string_view bytes(chunk);
    size_t pos = 0;
    for (;;) {
      const size_t lf = bytes.find('\n', pos);
      if (lf == std::string_view::npos) {
        carry.append(bytes.substr(pos));
        break;
      }
      std::string_view line = bytes.substr(pos, lf - pos);
      if (!carry.empty()) {
        carry.append(line);
        line = carry;
      }
      total += line.size();
      benchmark::DoNotOptimize(line.data());
      carry.clear();
      pos = lf + 1;
    }
  }
  return total + carry.size();
}

size_t parse_stream(const std::vector<std::string>& chunks) {
  qd::StreamState state;
  size_t pieces = 0;
  for (const auto& chunk : chunks) {
    auto r = qd::feed_stream(state, chunk);
    if (!r.ok()) std::abort();
    pieces += r->size();
  }
  auto m = qd::finish_stream(state);
  if (!m.ok() || !m->tool_calls || m->tool_calls->size() != 4) std::abort();
  return pieces;
}

void BM_LineSplit(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(split_lines(stream()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream_bytes()));
}
BENCHMARK(BM_LineSplit)->Unit(benchmark::kMillisecond);

void BM_FeedStream(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parse_stream(stream()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream_bytes()));
}
BENCHMARK(BM_FeedStream)->Unit(benchmark::kMillisecond);

// Both in the same iterations; "ratio" is the reader's time over the floor's.
void BM_StreamReaderOverLineSplit(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Clock::duration split{}, parse{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(split_lines(stream()));
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(parse_stream(stream()));
    auto t2 = Clock::now();
    split += t1 - t0;
    parse += t2 - t1;
  }
  state.counters["ratio"] =
      static_cast<double>(parse.count()) / static_cast<double>(std::max<Clock::rep>(1, split.count()));
}
BENCHMARK(BM_StreamReaderOverLineSplit)->Unit(benchmark::kMillisecond);

// ---- Over HTTP ----------------------------------------------------------------

std::string sse(const std::string& json) { return "data: " + json + "\n\n"; }

// A turn's answer: 2,000 text deltas in the usual envelope, then five tool
// calls.
std::vector<std::string> answer_events() {
  const std::string head =
      R"("id":"chatcmpl-C6I0P9G7T9NwAZH0Y9yOPkFUzbAve","object":"chat.completion.chunk","created":1755615217,)"
      R"("model":"gpt-4.1-mini-2025-04-14","system_fingerprint":"fp_3f58d112f7")";
  std::vector<std::string> events;
  for (int i = 0; i < 2000; ++i) {
    events.push_back(sse("{" + head + R"(,"choices":[{"index":0,"delta":{"content":" word)" + std::to_string(i % 10) +
                         R"("},"logprobs":null,"finish_reason":null}]})"));
  }
  for (int call = 0; call < 5; ++call) {
    events.push_back(sse("{" + head + R"(,"choices":[{"index":0,"delta":{"tool_calls":[{"index":)" +
                         std::to_string(call) + R"(,"id":"call_)" + std::to_string(call) +
                         R"(","type":"function","function":{"name":"get_units","arguments":"{}"}}]}}]})"));
  }
  events.push_back("data: [DONE]\n\n");
  return events;
}

struct Http {
  qd::bench::LocalService service{[](const std::string&, const std::string&) { return answer_events(); },
                                  std::filesystem::temp_directory_path()};
  qd::Runtime runtime{2, 1};
};

Http& http() {
  static Http* h = new Http();
  return *h;
}

using qd::bench::cpu_now;
using qd::bench::wall_now;

const std::vector<qd::Message>& request_messages() {
  static const std::vector<qd::Message> m = [] {
    qd::Message user;
    user.role = "user";
    user.content = "What are the units of the current case?";
    return std::vector<qd::Message>{user};
  }();
  return m;
}

qd::Task<std::optional<size_t>> chat_once(std::string base) {
  qd::AiClientConfig config;
  config.api_key = "bench-key";
  config.base_url = base + "/v1";
  config.model = "quorin-desk";
  config.provider = "builtin";
  auto client = qd::build_http_client(config);
  const qd::json::Value tools = qd::json::Value::array();
  size_t pieces = 0;
  qd::DeltaHandler on_delta = [&pieces](const std::string&) { ++pieces; };
  auto r = co_await qd::stream_chat_completion(**client, config, request_messages(), tools, on_delta,
                                               qd::CancelWatch());
  if (!r.ok() || !r->message.tool_calls || r->message.tool_calls->size() != 5) std::abort();
  co_return pieces;
}

size_t count_bytes(char*, size_t size, size_t count, void* user) {
  *static_cast<size_t*>(user) += size * count;
  return size * count;
}

// The floor: libcurl's easy interface posting the same body, the bytes
// counted where they lie.
size_t curl_once(const std::string& url, const std::string& body) {
  CURL* e = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Authorization: Bearer bench-key");
  headers = curl_slist_append(headers, "Expect:");
  size_t bytes = 0;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &count_bytes);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &bytes);
  if (curl_easy_perform(e) != CURLE_OK) std::abort();
  curl_slist_free_all(headers);
  curl_easy_cleanup(e);
  return bytes;
}

// Both in the same iterations: "wall_ratio" and "cpu_ratio" are the chat
// request's times over the plain reader's.
void BM_ChatRequestOverPlainCurl(benchmark::State& state) {
  Http& h = http();
  const std::string base = h.service.base_url();
  (void)qd::block_on(h.runtime.executor(), chat_once(base));  // also records the request body
  const std::string body = h.service.body_of("/v1/chat/completions");
  if (body.empty()) std::abort();
  double floor_wall = 0, floor_cpu = 0, chat_wall = 0, chat_cpu = 0;
  for (auto _ : state) {
    double w0 = wall_now(), c0 = cpu_now();
    benchmark::DoNotOptimize(curl_once(base + "/v1/chat/completions", body));
    double w1 = wall_now(), c1 = cpu_now();
    benchmark::DoNotOptimize(qd::block_on(h.runtime.executor(), chat_once(base)));
    double w2 = wall_now(), c2 = cpu_now();
    floor_wall += w1 - w0;
    floor_cpu += c1 - c0;
    chat_wall += w2 - w1;
    chat_cpu += c2 - c1;
  }
  state.counters["floor_ms"] = 1e3 * floor_wall / static_cast<double>(state.iterations());
  state.counters["chat_ms"] = 1e3 * chat_wall / static_cast<double>(state.iterations());
  state.counters["wall_ratio"] = chat_wall / floor_wall;
  state.counters["cpu_ratio"] = chat_cpu / floor_cpu;
}
BENCHMARK(BM_ChatRequestOverPlainCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  http();  // the local service forks before any thread starts
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
