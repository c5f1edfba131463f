// Throughput of the chat stream reader on a long recorded-style stream, as a
// ratio to the floor of merely splitting the same bytes into lines.
//
// The stream repeats the shape of a real service's answer: text deltas with
// the usual envelope (id, model, fingerprint, logprobs), then parallel
// tool-call fragments, cut into network-sized chunks of varying length.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "agent/llm.h"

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

// The floor: carry the unfinished line across chunks and cut at line feeds.
size_t split_lines(const std::vector<std::string>& chunks) {
  std::string carry;
  size_t total = 0;
  for (const auto& chunk : chunks) {
    size_t pos = 0;
    for (;;) {
      const size_t lf = chunk.find('\n', pos);
      if (lf == std::string::npos) {
        carry.append(chunk, pos);
        break;
      }
      std::string line = carry;
      line.append(chunk, pos, lf - pos);
      total += line.size();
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

}  // namespace

BENCHMARK_MAIN();
