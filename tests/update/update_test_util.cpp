/*
 * Builds what the update tests need: a short-lived certificate authority made by running the
 * openssl command line, a Python proxy run as a child process, and manifests signed with a seed
 * generated at run time. The certificate and proxy helpers each keep their files in their own
 * temporary directory and undo their process-wide effect in the destructor. The signing helpers
 * share one seed, so a manifest signed here verifies under the public key given out here. The last
 * functions work on raw Ed25519 bytes to make signatures that a normal signer would not produce,
 * and check them with OpenSSL alone.
 */
#include "update_test_util.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "agent/http.h"

extern char** environ;

namespace qd::updatetest {
namespace {

// Turns a non-zero exit code into an exception carrying the tool's error output, so a failed step
// ends the setup at once.
void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testing::run_child(argv);
  if (r.exit_code != 0) throw std::runtime_error("openssl failed: " + r.err);
}

// Waits for a child to write its port into `file`.
int wait_for_port(const std::filesystem::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = testing::read_file(file);
    // The trailing newline marks a complete write. Without this test a half-written "80" of
    // "8080\n" would be returned as the port.
    if (!text.empty() && text.back() == '\n') return std::stoi(text);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("the helper did not start");
}

}  // namespace

// The steps build on each other: the authority's key and certificate, then the server's key and
// request, then the signature that joins them. The trust hook is set last, so a step that throws
// leaves it untouched.
TestPki::TestPki() {
  auto p = [this](const char* name) { return (dir_ / name).string(); };
  // `-nodes` leaves the private keys unencrypted; otherwise openssl would ask for a passphrase.
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
  std::vector<std::string> ca = {"req", "-x509"};
  ca.insert(ca.end(), ec.begin(), ec.end());
  ca.insert(ca.end(),
            {"-keyout", p("ca.key"), "-out", p("ca.pem"), "-subj", "/CN=Quorin Desk test CA", "-days", "2", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  openssl(ca);
  std::vector<std::string> csr = {"req"};
  csr.insert(csr.end(), ec.begin(), ec.end());
  csr.insert(csr.end(), {"-keyout", p("server.key"), "-out", p("server.csr"), "-subj", "/CN=127.0.0.1"});
  openssl(csr);
  // Clients connect by address, so the certificate needs an IP entry; a DNS name alone does not
  // match 127.0.0.1.
  testing::write_file(dir_ / "ext.cnf",
                      "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n"
                      "basicConstraints=CA:FALSE\n");
  openssl({"x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"), "-CAcreateserial", "-out",
           p("server.pem"), "-days", "2", "-extfile", p("ext.cnf")});
  set_test_trusted_ca_file(p("ca.pem"));
}

// The body runs before `dir_` is destroyed, so the hook is reset while the file it named still
// exists.
TestPki::~TestPki() { set_test_trusted_ca_file(""); }

nlohmann::json TestPki::tls() const {
  return {{"cert", (dir_ / "server.pem").string()}, {"key", (dir_ / "server.key").string()}};
}

LoopbackProxy::LoopbackProxy(int forward_port) {
  const std::string script = (testing::source_dir() / "tests" / "support" / "loopback_proxy.py").string();
  std::vector<std::string> argv = {"python3", script, (dir_ / "log").string(), (dir_ / "port").string()};
  if (forward_port > 0) argv.push_back(std::to_string(forward_port));
  std::vector<char*> args;
  // These pointers lead into the strings of `argv`, which must not change until the spawn returns.
  // The null pointer ends the list.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "python3", nullptr, nullptr, args.data(), environ) != 0) {
    throw std::runtime_error("cannot start the proxy");
  }
  pid_ = pid;
  port_ = wait_for_port(dir_ / "port");
}

LoopbackProxy::~LoopbackProxy() {
  // The check matters because kill() with -1 would signal every process it may reach. waitpid()
  // then reaps the child, so no zombie stays behind.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::vector<std::string> LoopbackProxy::request_lines() const {
  std::vector<std::string> out;
  // The log is read afresh on each call, so a later call also returns requests made since the last
  // one.
  std::istringstream in(testing::read_file(dir_ / "log"));
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

signing::Seed test_seed() {
  // Made once per test process; no signing key is kept anywhere.
  static const signing::Seed seed = signing::generate_seed().value();
  return seed;
}

std::string key_b64(std::string_view raw32) { return base64_encode(raw32); }

std::string test_public_b64() { return key_b64(signing::public_key(test_seed()).value()); }

// Overrides work on top-level members only: null removes a member, and another value replaces it
// whole. {"notes": null} drops the notes, while {"download": {"size": 1}} also loses the url,
// filename and sha256.
json::Value manifest(const json::Value& overrides) {
  json::Value m = {{"version", "0.7.0"},
                   {"minSupportedVersion", "0.5.0"},
                   {"notes", "Faster search.\nFixes."},
                   {"publishedAt", "2026-12-01T10:00:00Z"},
                   {"download",
                    {{"url", "https://releases.quorin.example/quorin-desk/QuorinDesk-0.7.0.msi"},
                     {"filename", "QuorinDesk-0.7.0.msi"},
                     {"size", 4096},
                     {"sha256", "ab12"}}}};
  for (auto it = overrides.begin(); it != overrides.end(); ++it) {
    if (it.value().is_null()) {
      m.erase(it.key());
    } else {
      m[it.key()] = it.value();
    }
  }
  return m;
}

json::Value signed_manifest(const json::Value& m) { return signing::sign_manifest(m, test_seed()).value(); }

std::string identity_point() {
  // A point is encoded as its little-endian y with the sign of x in the top bit. The identity is x
  // = 0, y = 1, hence a 1 followed by 31 zero bytes.
  std::string p(32, '\0');
  p[0] = 1;
  return p;
}

std::string canon(const json::Value& v) {
  auto c = canonical_json(v);
  EXPECT_TRUE(c.ok());
  return c.ok() ? *c : std::string();
}

// Verification checks S·B = R + h·A. With R the identity and A = a·B, the choice S = h·a satisfies
// it without any secret nonce.
std::string small_order_r_signature(const signing::Seed& seed, const json::Value& m) {
  const std::string message = canon(m);
  const std::string pub = signing::public_key(seed).value();
  const std::string r = identity_point();
  // The secret scalar: the clamped first half of SHA-512(seed).
  unsigned char hs[64];
  SHA512(reinterpret_cast<const unsigned char*>(seed.bytes.data()), 32, hs);
  // The clamping must match Ed25519 key derivation bit for bit, or a·B would not be the public key
  // hashed below.
  hs[0] &= 248;
  hs[31] &= 127;
  hs[31] |= 64;
  // h = SHA-512(R || A || M) as a little-endian number.
  std::string data = r + pub + message;
  unsigned char hh[64];
  SHA512(reinterpret_cast<const unsigned char*>(data.data()), data.size(), hh);
  // Most significant byte first, as BN_bin2bn expects; non_canonical_s holds the same number in
  // the opposite order.
  static const unsigned char kOrderBe[32] = {0x10, 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
                                             0,    0,    0,    0,    0,    0x14, 0xde, 0xf9, 0xde, 0xa2, 0xf7,
                                             0x9c, 0xd6, 0x58, 0x12, 0x63, 0x1a, 0x5c, 0xf5, 0xd3, 0xed};
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* a = BN_lebin2bn(hs, 32, nullptr);
  BIGNUM* h = BN_lebin2bn(hh, 64, nullptr);
  BIGNUM* l = BN_bin2bn(kOrderBe, 32, nullptr);
  BIGNUM* s = BN_new();
  BN_mod_mul(s, h, a, l, ctx);
  unsigned char sb[32];
  // Pads to exactly 32 bytes, so a small S still gives a 64-byte signature.
  BN_bn2lebinpad(s, sb, 32);
  BN_free(a);
  BN_free(h);
  BN_free(l);
  BN_free(s);
  BN_CTX_free(ctx);
  return r + std::string(reinterpret_cast<const char*>(sb), 32);
}

bool plain_verify(std::string_view public_key, std::string_view sig, std::string_view message) {
  auto bytes = [](std::string_view v) { return reinterpret_cast<const unsigned char*>(v.data()); };
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(public_key), public_key.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The digest argument stays null because Ed25519 hashes internally and takes the whole message
  // in one call. A key that cannot be loaded gives false.
  bool ok = key != nullptr && ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, bytes(sig), sig.size(), bytes(message), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

std::string non_canonical_s(std::string sig) {
  static const unsigned char kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                           0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                           0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // Adds the order to S, the little-endian second half, and leaves R alone. A byte 0x20 plus 0xed
  // is 0x10d: 0x0d is stored and 1 carried. For S below the order the sum stays under 2^254, so no
  // carry is lost at the end.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned v = static_cast<unsigned char>(sig[32 + i]) + kOrder[i] + carry;
    sig[32 + i] = static_cast<char>(v & 0xff);
    carry = v >> 8;
  }
  return sig;
}

}  // namespace qd::updatetest
