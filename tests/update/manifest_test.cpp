// The manifest verifier without a network: canonical JSON, strict Base64,
// strict Ed25519, the version ordering and the manifest's rules.
#include <gtest/gtest.h>

#include "update_test_util.h"

namespace qd {
namespace {

using namespace updatetest;

// Takes the value without looking at an error, so it is for texts known to be valid JSON.
json::Value parse(const std::string& text) { return json::parse_value(text).value(); }

Result<UpdateInfo> check(const json::Value& m, std::string_view running = "0.6.0",
                         std::string_view key = test_public_b64()) {
  return check_update_manifest(m, running, key);
}

// Returns "<ok>" for an accepted manifest, so that an unexpected acceptance shows up as a readable
// mismatch against the expected error.
std::string check_error(const json::Value& m, std::string_view key = test_public_b64()) {
  auto r = check(m, "0.6.0", key);
  return r.ok() ? "<ok>" : r.error();
}

// A signed manifest with its signature replaced.
json::Value with_signature(json::Value m, const json::Value& signature) {
  // `m` is a copy, so callers can derive many variants from one good manifest. The signature is a
  // JSON value and not a string, which lets a test put a number there.
  m["signature"] = signature;
  return m;
}

// The signature is computed over this form, so any change in these outputs would make manifests
// signed earlier fail. Integers stay exact up to 2^64 - 1, while 1e3 is a floating-point number
// and is written 1000.0. Control characters use the short escapes where JSON has them and
// otherwise four lower-case hex digits; the slash, DEL and UTF-8 stay as they are.
TEST(update_Canonical, FormTable) {
  struct Case {
    const char* json;
    const char* canonical;
  } cases[] = {
      {"null", "null"},
      {" true ", "true"},
      {"[1, -2, 3.5, 1e3, 0.1, 18446744073709551615]", "[1,-2,3.5,1000.0,0.1,18446744073709551615]"},
      {"{\"b\": 1, \"a\": {\"d\": [], \"c\": {}}}", "{\"a\":{\"c\":{},\"d\":[]},\"b\":1}"},
      // Bytewise key order: a prefix first, upper case before lower case, UTF-8 bytes above ASCII.
      {"{\"ab\":1,\"a\":2,\"B\":3,\"\xc3\xa9\":4,\"z\":5}", "{\"B\":3,\"a\":2,\"ab\":1,\"z\":5,\"\xc3\xa9\":4}"},
      {"\"tab\\tlf\\nvt\\u000bslash\\/\xc3\xa9\\u007f\"", "\"tab\\tlf\\nvt\\u000bslash/\xc3\xa9\x7f\""},
      {"\"q\\\" bs\\\\ \\b\\f\\r \\u0001\\u001f\"", "\"q\\\" bs\\\\ \\b\\f\\r \\u0001\\u001f\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canon(parse(c.json)), c.canonical) << c.json;
  }
}

TEST(update_Canonical, RefusesDeepNesting) {
  json::Value v = 1;
  // The bare number counts as the first level, so 63 arrays around it reach the limit of 64
  // exactly and still pass. The one added below makes 65. array() is spelled out because
  // nlohmann's braces around a single value may be taken as a plain copy.
  for (size_t i = 0; i < kMaxCanonicalDepth - 1; ++i) v = json::Value::array({v});
  EXPECT_TRUE(canonical_json(v).ok());
  v = json::Value::array({v});
  auto r = canonical_json(v);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The manifest is nested more than 64 levels deep.");
  // Deep nesting reaches the user as a manifest that is not genuine, before any key work.
  json::Value m = manifest({{"extra", v}});
  // Valid Base64 of the right length, so neither of those rules can be the one that refuses.
  m["signature"] = base64_encode(std::string(64, 'x'));
  EXPECT_EQ(check_error(m), "The update manifest is not genuine: The manifest is nested more than 64 levels deep.");
}

TEST(update_Base64, StrictDecoding) {
  struct Case {
    const char* text;
    // nullopt means refused. An empty text is different: it is valid and decodes to an empty
    // string.
    std::optional<std::string> bytes;
  } cases[] = {
      {"", std::string()},
      {"Zg==", std::string("f")},
      {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"+/+/", std::string("\xfb\xff\xbf")},
      {"Zg", std::nullopt},        // padding missing
      {"Zg=", std::nullopt},       // padding short
      {"Zh==", std::nullopt},      // unused bits set
      {"Zm9=", std::nullopt},      // unused bits set
      {"Z===", std::nullopt},      // too much padding
      {"Zg==Zg==", std::nullopt},  // padding inside
      {"Z=g=", std::nullopt},
      {"-_-_", std::nullopt},  // URL-safe alphabet
      {"Zm9v\n", std::nullopt},
      {"Zm 9v", std::nullopt},
  };
  // For the cases with unused bits: two characters carry 12 bits for one byte, so the last four
  // must be zero. "g" is 32 (100000) and passes, "h" is 33 (100001) and does not. In "Zm9=" the
  // "9" is 61 (111101), whose last two bits should be zero.
  for (const auto& c : cases) {
    EXPECT_EQ(base64_decode_strict(c.text), c.bytes) << c.text;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // The parts are 250, 249, 248, 247 and 246 bytes long. Their remainders by three are 1, 0, 2, 1
  // and 0, so two, no and one padding characters all occur.
  for (size_t n = 0; n < 5; ++n) {
    std::string part = all.substr(n, 250 - n);
    EXPECT_EQ(base64_decode_strict(base64_encode(part)), part);
  }
}

// Parts compare as numbers, so 1.10 is above 1.9, and missing parts count as zero. A part that is
// not a plain number in 64 bits also counts as zero: "1.x" equals "1.0", and 2^64 equals "0".
// Leading lower-case v's are dropped but a capital one is not, so "V1.2" reads as 0.2. A hyphen
// alone is enough to rank below the release.
TEST(update_Version, ComparisonTable) {
  struct Case {
    const char* a;
    const char* b;
    int want;  // -1 less, 0 equal, 1 greater
  } cases[] = {
      {"0.6.0", "0.6.0", 0},
      {"v0.6.1", "0.6.0", 1},
      {"0.6.0-rc.1", "0.6.0", -1},
      {"0.6.0+build.7", "0.6.0", 0},
      {"1.2", "1.2.0", 0},
      {"1.10", "1.9", 1},
      {"1.x", "1.0", 0},
      {"1.2.3-alpha", "1.2.3-beta", -1},
      {"1.2.3-alpha", "1.2.3-alpha.1", -1},
      {"vv1.2", "1.2", 0},
      {"V1.2", "0.2", 0},
      {" 1.2\t", "1.2", 0},
      {"1.2.3-", "1.2.3", -1},
      {"1.2.3-a-b", "1.2.3-a", 1},
      {"1.+2", "1.0", 0},
      {"1. 2", "1.0", 0},
      {"18446744073709551616", "0", 0},
      {"18446744073709551615", "1", 1},
      {"", "0", 0},
      {"1.2.3+x-y", "1.2.3", 0},
      {"2", "10", -1},
  };
  for (const auto& c : cases) {
    auto got = compare_versions(c.a, c.b);
    // Mapped to an int so that a mismatch prints as a plain number.
    int g = got == std::strong_ordering::less ? -1 : got == std::strong_ordering::greater ? 1 : 0;
    EXPECT_EQ(g, c.want) << c.a << " vs " << c.b;
  }
  // The build part after "+" is dropped, and the first hyphen starts the pre-release. Later
  // hyphens belong to it, hence "rc.1-x".
  Version v = parse_version("v1.2.3-rc.1-x+build");
  EXPECT_EQ(v.numbers, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(v.pre_release, "rc.1-x");
}

TEST(update_Manifest, GoodManifestGivesUpdateInfo) {
  auto r = check(signed_manifest(manifest()));
  ASSERT_TRUE(r.ok()) << r.error();
  // The same text as the fetch test expects from the whole command, so the two must be changed
  // together.
  EXPECT_EQ(json::dump(update_info_json(*r)),
            "{\"currentVersion\":\"0.6.0\",\"latestVersion\":\"0.7.0\",\"updateAvailable\":true,"
            "\"upgradeRequired\":false,\"notes\":\"Faster search.\\nFixes.\",\"publishedAt\":"
            "\"2026-12-01T10:00:00Z\",\"url\":\"https://releases.quorin.example/quorin-desk/QuorinDesk-0.7.0.msi\","
            "\"filename\":\"QuorinDesk-0.7.0.msi\",\"size\":4096,\"sha256\":\"ab12\"}");
}

TEST(update_Manifest, ABuildWithoutAnUpdateServerTrustsNoKey) {
  // The expectations below hold only for a build with an empty key and address.
  if (update_server_configured()) GTEST_SKIP() << "this build names an update server";
  EXPECT_EQ(release_public_key(), "");
  EXPECT_EQ(update_manifest_url(), "");
  // Without a key nothing verifies, whoever signed it.
  EXPECT_FALSE(check_update_manifest(signed_manifest(manifest()), "0.6.0").ok());
  UpdateSource s = release_update_source();
  EXPECT_EQ(s.manifest_url, "");
  EXPECT_EQ(s.public_key, "");
  // The version is filled in even where there is no server or key to go with it.
  EXPECT_EQ(s.running_version, "0.6.0");
}

TEST(update_Manifest, SignatureCoversEveryByteButNotLayout) {
  json::Value good = signed_manifest(manifest());
  // Reordered members and white space between tokens: the same canonical form.
  std::string spaced = json::dump(good);
  // Position 1 is just behind the opening brace, where JSON allows white space.
  spaced.insert(1, " \n\t ");
  json::Value reparsed = parse(spaced);
  EXPECT_TRUE(check(reparsed).ok());
  // OrderedValue keeps the order of insertion, so the dumped text really starts with the
  // signature. The list of names must cover every member of manifest(): one left out would be
  // missing from the signed content, and the check would fail.
  json::OrderedValue reordered = json::OrderedValue::object();
  for (const char* k : {"signature", "version", "download", "notes", "publishedAt", "minSupportedVersion"}) {
    reordered[k] = json::OrderedValue::parse(json::dump(good[k]));
  }
  EXPECT_TRUE(check(parse(json::dump(reordered))).ok());

  const std::string bad = "The update manifest is not genuine: The signature does not match.";
  json::Value changed = good;
  changed["version"] = "0.7.1";
  EXPECT_EQ(check_error(changed), bad);
  json::Value added = good;
  added["extra"] = 1;
  EXPECT_EQ(check_error(added), bad);
  json::Value renamed = good;
  // The value stays the same and only the name's case changes, which shows that the names are
  // signed too.
  renamed["Notes"] = renamed["notes"];
  renamed.erase("notes");
  EXPECT_EQ(check_error(renamed), bad);
  json::Value nested = good;
  nested["download"]["size"] = 4097;
  EXPECT_EQ(check_error(nested), bad);
  // Another key's signature.
  EXPECT_EQ(
      check_error(good, key_b64(signing::public_key(signing::seed_from_hex(std::string(64, '1')).value()).value())),
      bad);
}

TEST(update_Manifest, SignatureTextRules) {
  json::Value good = signed_manifest(manifest());
  const std::string sig = good["signature"];
  auto raw = *base64_decode_strict(sig);
  // White space around the signature is trimmed, while white space inside Base64 text is refused,
  // as the decoding table shows.
  EXPECT_TRUE(check(with_signature(good, " \t" + sig + "\n")).ok());
  const std::string not_b64 = "The update manifest is not genuine: The signature is not valid base64.";
  const std::string length = "The update manifest is not genuine: The signature has the wrong length.";
  std::string unpadded = sig;
  while (unpadded.back() == '=') unpadded.pop_back();
  EXPECT_EQ(check_error(with_signature(good, unpadded)), not_b64);
  // Keeps 85 of the 88 characters and replaces the last one that carries data. Only its top two
  // bits belong to the 64th byte; "h" sets one of the four that must be zero.
  EXPECT_EQ(check_error(with_signature(good, sig.substr(0, sig.size() - 3) + "h==")), not_b64);  // stray bits
  EXPECT_EQ(check_error(with_signature(good, base64_encode(raw.substr(0, 63)))), length);
  // 63 and 65 bytes are both valid Base64, so these two cases reach the length rule on either side
  // of 64.
  EXPECT_EQ(check_error(with_signature(good, base64_encode(raw + "x"))), length);
  // An empty string is still a string and decodes to zero bytes, so the length is what is wrong. A
  // number, or no member at all, counts as not signed.
  EXPECT_EQ(check_error(with_signature(good, "")), length);
  EXPECT_EQ(check_error(with_signature(good, 5)), "The update manifest is not signed.");
  EXPECT_EQ(check_error(manifest()), "The update manifest is not signed.");
  EXPECT_EQ(check_error(json::Value::array({good})), "The update manifest is not a JSON object.");
}

TEST(update_Manifest, StrictEd25519Refusals) {
  const std::string bad = "The update manifest is not genuine: The signature does not match.";
  json::Value m = manifest();
  // A small-order key: with the identity as the key, R = identity and S = 0
  // satisfy the plain verification equation for every message.
  json::Value forged = with_signature(m, base64_encode(identity_point() + std::string(32, '\0')));
  // The key is passed along with the forged signature, because this equation holds only when the
  // identity is the key.
  EXPECT_EQ(check_error(forged, key_b64(identity_point())), bad);
  // Every point of small order, in either sign, is refused as a key.
  for (const char* hex : {"0000000000000000000000000000000000000000000000000000000000000000",
                          "0000000000000000000000000000000000000000000000000000000000000080",
                          "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                          "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
                          "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
                          "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"}) {
    std::string key = signing::seed_from_hex(hex).value().bytes;  // 32 bytes from hex
    EXPECT_EQ(check_error(forged, key_b64(key)), bad) << hex;
  }
  // A small-order R under the real key: S = h·a makes the plain equation hold.
  const std::string r_sig = small_order_r_signature(test_seed(), m);
  json::Value r_forged = with_signature(m, base64_encode(r_sig));
  EXPECT_EQ(check_error(r_forged), bad);
  // Both forgeries pass OpenSSL's own verification (3.0 checks neither), so
  // the refusals above are the verifier's own.
  EXPECT_TRUE(plain_verify(identity_point(), identity_point() + std::string(32, '\0'), canon(m)));
  // plain_verify gets the canonical form of the manifest without a signature member, the same
  // bytes that the forged signature was made for.
  EXPECT_TRUE(plain_verify(signing::public_key(test_seed()).value(), r_sig, canon(m)));
  // S raised by the group order: the same point, a second spelling.
  json::Value good = signed_manifest(m);
  std::string raw = *base64_decode_strict(good["signature"].get<std::string>());
  // Without a range check on S, one message would have two accepted signatures that differ in
  // their bytes.
  EXPECT_EQ(check_error(with_signature(good, base64_encode(non_canonical_s(raw)))), bad);
  // A broken embedded key is named as such.
  auto r = check(good, "0.6.0", "AAAA");
  // Four Base64 characters carry three bytes, while an Ed25519 key needs 32.
  ASSERT_FALSE(r.ok());
  // Only this phrase is matched, so the two kinds of unusable key may differ in the rest of their
  // message.
  EXPECT_NE(r.error().find("public key embedded in this build"), std::string::npos) << r.error();
  // 32 bytes that are no curve point (y = 2 has no x).
  std::string not_point(32, '\0');
  // Ed25519 stores y with its lowest byte first, so setting the first byte gives y = 2.
  not_point[0] = 2;
  r = check(good, "0.6.0", key_b64(not_point));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("public key embedded in this build"), std::string::npos) << r.error();
}

TEST(update_Manifest, MemberRules) {
  struct Case {
    // Applied before signing, so every manifest here carries a good signature and the member rules
    // alone decide.
    json::Value overrides;
    std::string error;  // empty: accepted
  } cases[] = {
      {{{"version", 1.0}}, "The update manifest has no version or download link."},
      {{{"version", " \t"}}, "The update manifest has no version or download link."},
      {{{"version", nullptr}}, "The update manifest has no version or download link."},
      {{{"download", {{"url", "http://releases.quorin.example/x"}}}},
       "The update manifest has no version or download link."},
      {{{"download", {{"url", "HTTPS://releases.quorin.example/x"}}}},
       "The update manifest has no version or download link."},
      {{{"download", {{"url", "https:/"}}}}, "The update manifest has no version or download link."},
      {{{"download", "https://x"}}, "The update manifest has no version or download link."},
      {{{"download", {{"url", "https://"}}}}, ""},
      {{{"download", {{"url", " https://x/y "}}}}, ""},
  };
  for (const auto& c : cases) {
    auto r = check(signed_manifest(manifest(c.overrides)));
    EXPECT_EQ(r.ok() ? std::string() : r.error(), c.error) << json::dump(c.overrides);
  }
}

TEST(update_Manifest, DerivedFields) {
  struct Case {
    json::Value overrides;
    // True when the manifest's version is above the running 0.6.0. Thus 0.6.0-rc.1, which ranks
    // below the release, and 0.6.0+build.7, which ranks equal, are not offered.
    bool update_available;
    // True when minSupportedVersion is above the running version: 0.7.0 requires the upgrade,
    // 0.6.0 itself does not. An empty or null value sets no minimum.
    bool upgrade_required;
  } cases[] = {
      {{{"version", "0.6.0"}}, false, false},
      {{{"version", "v0.6.1"}}, true, false},
      {{{"version", "0.6.0-rc.1"}}, false, false},
      {{{"version", "0.6.0+build.7"}}, false, false},
      {{{"version", "0.7.0"}, {"minSupportedVersion", "0.7.0"}}, true, true},
      {{{"minSupportedVersion", ""}}, true, false},
      {{{"minSupportedVersion", nullptr}}, true, false},
      {{{"minSupportedVersion", "0.6.0"}}, true, false},
  };
  for (const auto& c : cases) {
    auto r = check(signed_manifest(manifest(c.overrides)));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->update_available, c.update_available) << json::dump(c.overrides);
    EXPECT_EQ(r->upgrade_required, c.upgrade_required) << json::dump(c.overrides);
  }
  // The size: an integer from 0 to 2^64 - 1 without fraction or exponent.
  struct SizeCase {
    // Kept as text so that the parser picks the number type: 4096 becomes an integer, 4096.0 and
    // 1e3 become floating-point numbers.
    const char* json;
    uint64_t size;
  } sizes[] = {{"4096", 4096}, {"4096.0", 0}, {"-1", 0}, {"\"4096\"", 0}, {"18446744073709551615", UINT64_MAX},
               {"1e3", 0},     {"null", 0}};
  for (const auto& s : sizes) {
    json::Value m = manifest();
    m["download"]["size"] = parse(s.json);
    auto r = check(signed_manifest(m));
    // A size of the wrong kind does not refuse the manifest; it is reported as 0.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->size, s.size) << s.json;
  }
  json::Value bare = manifest();
  bare.erase("notes");
  bare.erase("publishedAt");
  // Replaces the whole member, so the file name and size are gone as well. The sha256 is a number,
  // and the empty result expected below shows that it is treated like a missing text.
  bare["download"] = {{"url", "https://h/x"}, {"sha256", 5}};
  auto r = check(signed_manifest(bare));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->notes, "");
  EXPECT_EQ(r->published_at, "");
  EXPECT_EQ(r->filename, "");
  EXPECT_EQ(r->sha256, "");
  EXPECT_EQ(r->size, 0u);
}

TEST(update_Manifest, UrlAuthority) {
  struct Case {
    const char* url;
    // nullopt when the text has no "://", as opposed to an empty authority when nothing follows
    // it.
    std::optional<std::string> authority;
  } cases[] = {
      {"https://host:8443/a/b", "host:8443"},
      {"https://host", "host"},
      {"host/a", std::nullopt},
      {"https://", ""},
      {"https://Host/", "Host"},
      {"https://user@host/x", "user@host"},
      {"https://a://b/c", "a"},
      {"https://h?x=1", "h?x=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_authority(c.url), c.authority) << c.url;
  EXPECT_EQ(running_version(), "0.6.0");
}

TEST(update_Manifest, PointerText) {
  json::Value m = parse(R"({"a": {"b/c": " x ", "d~e": "y", "n": 1}, "arr": ["z"]})");
  // JSON Pointer writes "/" inside a name as "~1" and "~" as "~0". The text found is trimmed. A
  // number, an index past the end and a missing path all give an empty text, so callers cannot
  // tell them apart.
  EXPECT_EQ(pointer_text(m, "/a/b~1c"), "x");
  EXPECT_EQ(pointer_text(m, "/a/d~0e"), "y");
  EXPECT_EQ(pointer_text(m, "/a/n"), "");
  EXPECT_EQ(pointer_text(m, "/arr/0"), "z");
  EXPECT_EQ(pointer_text(m, "/arr/1"), "");
  EXPECT_EQ(pointer_text(m, "/missing/x"), "");
}

}  // namespace
}  // namespace qd

namespace qd {
namespace {

using namespace updatetest;

// The release tool: signs with a PEM or hexadecimal key file, and prints the
// public key that a build is configured with.
TEST(update_SignTool, SignsWhatTheVerifierAccepts) {
  testing::TempDir dir;
  const std::string tool = (testing::binary_dir() / "tools" / "sign_manifest").string();
  testing::write_file(dir / "m.json", json::dump(manifest()));
  // The line feed is there because a key file written by hand or by a shell usually ends in one,
  // and the tool has to accept it.
  testing::write_file(dir / "seed.hex", signing::to_hex(test_seed().bytes) + "\n");
  auto r = testing::run_child(
      {tool, "--key", (dir / "seed.hex").string(), "--out", (dir / "signed.json").string(), (dir / "m.json").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto signed_hex = json::parse_value(testing::read_file(dir / "signed.json"));
  ASSERT_TRUE(signed_hex.ok());
  EXPECT_TRUE(check_update_manifest(*signed_hex, "0.6.0", test_public_b64()).ok());

  // Needs the openssl command on the machine that runs the tests.
  auto gen = testing::run_child({"openssl", "genpkey", "-algorithm", "ed25519", "-out", (dir / "key.pem").string()});
  ASSERT_EQ(gen.exit_code, 0) << gen.err;
  auto pub = testing::run_child({tool, "--key", (dir / "key.pem").string(), "--public-key"});
  ASSERT_EQ(pub.exit_code, 0) << pub.err;
  ASSERT_EQ(pub.out.size(), 65u) << pub.out;                 // 64 hex digits and a line feed
  auto raw = signing::seed_from_hex(pub.out.substr(0, 64));  // hex to bytes
  ASSERT_TRUE(raw.ok());
  // The input already carries the other key's signature, which the tool has to replace. Without
  // --out the result goes to standard output.
  auto out = testing::run_child({tool, "--key", (dir / "key.pem").string(), (dir / "signed.json").string()});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  auto signed_pem = json::parse_value(out.out);
  ASSERT_TRUE(signed_pem.ok());
  // The tool prints the public key in hexadecimal while the verifier takes Base64, hence the way
  // through raw bytes.
  EXPECT_TRUE(check_update_manifest(*signed_pem, "0.6.0", key_b64(raw->bytes)).ok());
  // Not the other key's signature.
  EXPECT_FALSE(check_update_manifest(*signed_pem, "0.6.0", test_public_b64()).ok());

  EXPECT_EQ(testing::run_child({tool, (dir / "m.json").string()}).exit_code, 2);  // no key named
  EXPECT_EQ(testing::run_child({tool, "--dev", (dir / "m.json").string()}).exit_code, 2);  // no built-in key
  // A manifest is no key file. That fails with exit code 1, while a command line without a usable
  // key option gives 2.
  EXPECT_EQ(testing::run_child({tool, "--key", (dir / "m.json").string(), (dir / "m.json").string()}).exit_code, 1);
}

}  // namespace
}  // namespace qd
