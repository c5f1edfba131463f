// Helpers of the update tests: running tasks, a throw-away certificate
// authority with a server certificate for 127.0.0.1, a loopback proxy, and
// manifests signed (or forged) with known keys.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sign_manifest.h"
#include "support/test_support.h"
#include "update/update.h"

namespace qd::updatetest {

// Runs a task to its end on a small runtime.
template <typename T>
T run(Task<T> task) {
  Runtime rt(2, 1);
  auto wrapped = [](Task<T> inner) -> Task<std::optional<T>> { co_return co_await std::move(inner); };
  auto r = block_on(rt.executor(), wrapped(std::move(task)));
  rt.shutdown();
  return std::move(*r);
}

// A certificate authority made for this test process, and a certificate for
// 127.0.0.1 and localhost that it signed. The HTTP client trusts the
// authority (through its test-only hook) while the object lives.
class TestPki {
 public:
  TestPki();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;
  // {"cert", "key"} for FakeHttpServer's "tls".
  nlohmann::json tls() const;
  std::filesystem::path ca() const { return dir_ / "ca.pem"; }

 private:
  testing::TempDir dir_;
};

// A loopback HTTP proxy (CONNECT tunnels and absolute-URI requests) that
// records the request line of everything it carries.
class LoopbackProxy {
 public:
  // With a port, every tunnel goes to 127.0.0.1:forward_port.
  explicit LoopbackProxy(int forward_port = 0);
  ~LoopbackProxy();
  LoopbackProxy(const LoopbackProxy&) = delete;
  LoopbackProxy& operator=(const LoopbackProxy&) = delete;
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> request_lines() const;

 private:
  testing::TempDir dir_;
  int pid_ = -1;
  int port_ = 0;
};

// ---- Keys and manifests ----------------------------------------------------------

// A key pair made for this test process at run time.
signing::Seed test_seed();
// Base64 of a bare 32-byte key.
std::string key_b64(std::string_view raw32);
// The public key of test_seed(), bare, Base64.
std::string test_public_b64();

// A manifest with the given members set over a plain, complete one.
json::Value manifest(const json::Value& overrides = json::Value::object());
// Signed with test_seed().
json::Value signed_manifest(const json::Value& m);

// The 32-byte encoding of the curve's identity (a point of order 1).
std::string identity_point();
// A signature of `m` that plain RFC 8032 verification (OpenSSL's) accepts
// under `seed`'s key although its R is the identity point: S = h·a mod L.
std::string small_order_r_signature(const signing::Seed& seed, const json::Value& m);
// The same signature with S raised by the group order (non-canonical S).
std::string non_canonical_s(std::string sig64);
// OpenSSL's Ed25519 verification alone, without the verifier's refusals.
bool plain_verify(std::string_view public_key, std::string_view sig64, std::string_view message);
// A JSON value's canonical text (the test fails when there is none).
std::string canon(const json::Value& v);

}  // namespace qd::updatetest
