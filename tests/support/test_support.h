// Helpers shared by the tests: temporary folders, child processes with a
// time limit, and a scripted loopback HTTP server.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qd::testing {

// The source and build folders of this checkout.
std::filesystem::path source_dir();
std::filesystem::path binary_dir();

// A fresh folder under the system temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The Python interpreter behind `python3` on the PATH, resolved once: going
// through a version-manager shim costs seconds per start on a loaded machine.
const std::string& python_executable();

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);

struct ChildResult {
  int exit_code = -1;     // -1 when killed or not started
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs a program (argv[0] looked up in PATH) with the given standard input,
// killing it when the time limit passes.
ChildResult run_child(const std::vector<std::string>& argv, const std::string& input = "",
                      std::chrono::milliseconds limit = std::chrono::seconds(30),
                      const std::filesystem::path& cwd = {});

// A scripted HTTP server on 127.0.0.1 (tests/support/fake_http.py), started
// as a child process. The script is a JSON object:
//   {"routes": [{"method": "POST", "path": "/v1/chat/completions",
//                "responses": [{"status": 200, "headers": {...},
//                               "body": "...",            // or
//                               "chunks": ["...", ...],   // streamed, flushed one by one
//                               "chunk_delay_ms": 0,
//                               "delay_ms": 0,            // before the status line
//                               "hang": false,            // after the chunks, never end
//                               "close": false}]}],       // drop the connection mid-body
//    "tls": {"cert": "path", "key": "path"}}              // optional HTTPS
// Requests to a route take its responses in turn; the last one repeats.
// Unmatched requests get 404. Every request is recorded.
class FakeHttpServer {
 public:
  explicit FakeHttpServer(const nlohmann::json& script);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (https when the script has "tls").
  std::string base_url() const;
  // The requests received so far: {"method", "path", "query", "headers" (lower-case keys), "body", "body_base64"}.
  std::vector<nlohmann::json> requests() const;

 private:
  TempDir dir_;
  int pid_ = -1;
  int port_ = 0;
  bool tls_ = false;
};

}  // namespace qd::testing
