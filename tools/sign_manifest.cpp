// sign_manifest: signs an update manifest for publishing.
//
//   sign_manifest --key KEYFILE [--out FILE] MANIFEST.json
//   sign_manifest --key KEYFILE --public-key            (the QD_UPDATE_PUBLIC_KEY value)
//
// KEYFILE is a PEM Ed25519 private key (openssl genpkey -algorithm ed25519)
// or 64 hexadecimal digits. The key never goes on the command line.
#include "sign_manifest.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "update/update.h"

namespace {

// Returns the exit status 2 for a wrong command line; failures after parsing give 1.
int usage() {
  std::fprintf(stderr,
               "usage: sign_manifest --key KEYFILE [--out FILE] MANIFEST.json\n"
               "       sign_manifest --key KEYFILE --public-key\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string key_file, out_file, in_file;
  bool print_public = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option that lacks its value fails this test and, as it starts with a dash, ends in the
    // usage message.
    if (a == "--key" && i + 1 < argc) {
      key_file = argv[++i];
    } else if (a == "--out" && i + 1 < argc) {
      out_file = argv[++i];
    } else if (a == "--public-key") {
      print_public = true;
    } else if (!a.empty() && a[0] != '-' && in_file.empty()) {
      // Only one manifest is taken: a second plain argument, or a lone "-", is refused.
      in_file = a;
    } else {
      return usage();
    }
  }
  if (key_file.empty()) return usage();
  // Exactly one of the two modes must be chosen. With both --public-key and a manifest the sides
  // are true and true, with neither they are false and false, and both cases stop here.
  if (print_public == !in_file.empty()) return usage();

  qd::signing::Seed seed;
  {
    auto s = qd::signing::seed_from_file(key_file);
    if (!s.ok()) {
      std::fprintf(stderr, "sign_manifest: %s\n", s.error().c_str());
      return 1;
    }
    // The value is moved out of the result, which ends with this block, while the seed lives on
    // for either mode.
    seed = std::move(s).value();
  }
  if (print_public) {
    auto pk = qd::signing::public_key(seed);
    if (!pk.ok()) {
      std::fprintf(stderr, "sign_manifest: %s\n", pk.error().c_str());
      return 1;
    }
    std::printf("%s\n", qd::signing::to_hex(*pk).c_str());
    return 0;
  }

  std::ifstream in(in_file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "sign_manifest: cannot read %s\n", in_file.c_str());
    return 1;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  auto value = qd::json::parse_value(ss.str());
  if (!value.ok()) {
    std::fprintf(stderr, "sign_manifest: %s: %s\n", in_file.c_str(), value.error().c_str());
    return 1;
  }
  // The parsed manifest is moved in and comes back with its signature; nothing has been written up
  // to here, so a failure leaves an existing output file untouched.
  auto signed_manifest = qd::signing::sign_manifest(std::move(value).value(), seed);
  if (!signed_manifest.ok()) {
    std::fprintf(stderr, "sign_manifest: %s\n", signed_manifest.error().c_str());
    return 1;
  }
  std::string text = qd::json::dump(*signed_manifest) + "\n";
  if (out_file.empty()) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  std::ofstream out(out_file, std::ios::binary | std::ios::trunc);
  out << text;
  // The flush brings out write errors that buffering would hide until the destructor, where they
  // would be lost. A file that could not be opened also fails here.
  if (!out.flush()) {
    std::fprintf(stderr, "sign_manifest: cannot write %s\n", out_file.c_str());
    return 1;
  }
  return 0;
}
