// The application context, the compiled-in asset table and the answers to
// requests for the page's files.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "support/test_support.h"
#include "webui/page_server.h"
#include "webui/webui.h"

namespace fs = std::filesystem;
using qd::webui::PageResponse;

namespace {

// The plain files of the page build that was packed into this test binary.
std::map<std::string, std::string> dist_files() {
  std::map<std::string, std::string> files;
  fs::path dist = QD_WEBUI_DIST_DIR;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    // Keys take the form of request paths, such as "/assets/x.js", with forward slashes on every
    // platform. The map keeps them sorted, which the comparison with asset_keys() relies on.
    files["/" + fs::relative(e.path(), dist).generic_string()] = qd::testing::read_file(e.path());
  }
  return files;
}

// Gives a hash in the quoted form a Content-Security-Policy source uses. The 32 digest bytes
// become 44 Base64 characters and a terminating NUL, which fit in the 64-byte buffer.
std::string sha256_source(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

// Names are compared exactly, case included. A missing header and an empty one both give "".
std::string header(const PageResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "";
}

// Directive name -> its sources, from a policy header.
std::map<std::string, std::vector<std::string>> parse_csp(const std::string& text) {
  std::map<std::string, std::vector<std::string>> out;
  std::stringstream ss(text);
  std::string directive;
  while (std::getline(ss, directive, ';')) {
    std::stringstream words(directive);
    std::string name, w;
    words >> name;
    // Skips the empty piece that a doubled or spaced trailing semicolon leaves.
    if (name.empty()) continue;
    // The entry is created even if no source follows, so a directive without sources still shows
    // up in comparisons. "img-src 'self' data:" becomes img-src with two sources, in their written
    // order.
    auto& list = out[name];
    while (words >> w) list.push_back(w);
  }
  return out;
}

// The pattern must match the whole key, and the first match in sorted order wins. Callers have to
// check for "", which means that nothing matched.
std::string first_key(const std::map<std::string, std::string>& files, const std::string& pattern) {
  std::regex re(pattern);
  for (const auto& [k, v] : files) {
    if (std::regex_match(k, re)) return k;
  }
  return "";
}

}  // namespace

TEST(webui_assets, TableHoldsEveryFileOfThePageBuildByteForByte) {
  auto files = dist_files();
  auto keys = qd::webui::asset_keys();
  // Without this, an empty build directory and an empty table would agree and the test would prove
  // nothing.
  ASSERT_FALSE(files.empty());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  std::vector<std::string> expected;
  for (const auto& [k, v] : files) expected.push_back(k);
  EXPECT_EQ(keys, expected);
  for (const auto& [key, bytes] : files) {
    auto got = qd::webui::asset_get(key);
    ASSERT_TRUE(got.has_value()) << key;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing the full contents of both files.
    EXPECT_TRUE(*got == bytes) << key;
  }
  // The table is looked up by exact key: no case folding, no added slash and no index fallback.
  // Such leniency belongs to serve_page, tested further down.
  for (const char* missing : {"", "/", "index.html", "/INDEX.HTML", "/index.html/", "/assets"}) {
    EXPECT_FALSE(qd::webui::asset_get(missing).has_value()) << missing;
  }
  // The page as the program needs it: one start script, the chunks of the
  // pages and dialogs off the first screen, one style sheet, the logos, the
  // three diagrams, the text face's seven subsets and the math faces.
  auto count = [&](const std::string& re) {
    std::regex r(re);
    return std::count_if(keys.begin(), keys.end(), [&](const std::string& k) { return std::regex_match(k, r); });
  };
  EXPECT_EQ(count(R"(/assets/index-[\w-]{8}\.js)"), 1);
  for (const char* chunk : {"ChangesPage", "DocsPage", "HelpPage", "SettingsPage", "AboutDialog", "UpdateDialog"}) {
    EXPECT_EQ(count(std::string("/assets/") + chunk + R"(-[\w-]{8}\.js)"), 1) << chunk;
  }
  // The number of scripts is taken from the build instead of being fixed, since it changes with
  // how the page is split into chunks. It enters the total below.
  const auto scripts = count(R"(/assets/[\w-]+\.js)");
  EXPECT_EQ(count(R"(/assets/index-[\w-]{8}\.css)"), 1);
  EXPECT_EQ(count(R"(/logo(-dark)?\.svg)"), 2);
  EXPECT_EQ(count(R"(/assets/(architecture|knowledge|turn-flow)-[\w-]{8}\.svg)"), 3);
  EXPECT_EQ(count(R"(/assets/inter-[a-z-]+-wght-normal-[\w-]{8}\.woff2)"), 7);
  EXPECT_EQ(count(R"(/assets/KaTeX_.*)"), 59);
  // The 73 files that are not scripts are 1 style sheet, 2 logos, 3 diagrams, 7 text subsets, 59
  // math faces and the start page. A new static file therefore needs this sum changed as well as
  // its own count.
  EXPECT_EQ(keys.size(), 73u + static_cast<size_t>(scripts));
}

// The hashes of all the page's scripts, in key order.
std::vector<std::string> script_hashes(const std::map<std::string, std::string>& files) {
  // The order follows the map's sorted keys and matters, because callers compare the list element
  // by element with what the program reports.
  std::vector<std::string> out;
  for (const auto& [key, bytes] : files) {
    if (key.ends_with(".js")) out.push_back(sha256_source(bytes));
  }
  return out;
}

TEST(webui_assets, ScriptHashesAreThoseOfThePageScripts) {
  auto files = dist_files();
  std::vector<std::string> want = script_hashes(files);
  // At least two scripts are needed for the comparison to say something about order too.
  ASSERT_GT(want.size(), 1u);
  EXPECT_EQ(qd::webui::asset_script_hashes("/index.html"), want);
  // The global list stands for every key; the start page adds no inline ones.
  EXPECT_EQ(qd::webui::asset_script_hashes("/logo.svg"), want);
}

// The request algorithm, one case per row: what a path is answered with.
TEST(webui_serve, RequestsAreAnsweredByPathWithFallbacksToTheStartPage) {
  auto files = dist_files();
  const std::string js = first_key(files, R"(/assets/index-.*\.js)");
  const std::string css = first_key(files, R"(/assets/index-.*\.css)");
  const std::string woff2 = first_key(files, R"(/assets/inter-latin-wght.*\.woff2)");
  const std::string woff = first_key(files, R"(/assets/KaTeX_Main-Regular-.*\.woff)");
  const std::string ttf = first_key(files, R"(/assets/KaTeX_Main-Regular-.*\.ttf)");
  const std::string diagram = first_key(files, R"(/assets/architecture-.*\.svg)");
  const std::string chunk = first_key(files, R"(/assets/SettingsPage-.*\.js)");
  // An empty name would turn a row below into a request for "", which is answered with the start
  // page, and so hide the real cause of the failure.
  ASSERT_FALSE(js.empty() || css.empty() || woff2.empty() || woff.empty() || ttf.empty() || diagram.empty() ||
               chunk.empty());

  // Percent-encodes every byte of `s`.
  auto encode = [](const std::string& s) {
    std::string out;
    // Room for a percent sign, two hex digits and the NUL. The loop takes each byte as unsigned,
    // because a negative char would be widened and print more than two digits.
    char buf[4];
    for (unsigned char c : s) {
      // Slashes stay literal, so the path keeps its segments: "/a" becomes "/%61".
      if (c == '/') { out += c; continue; }
      snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
    return out;
  };

  struct Case {
    std::string path;
    std::string key;  // the file the answer must carry
    std::string type;
  };
  const std::string html = "text/html";
  // The rows fall into groups. Paths that name no file, such as "/chat", and malformed escapes,
  // such as "/%zz", get the start page with status 200. Query and fragment are cut off first, so
  // "/?x=/logo.svg" is a request for "/". Extra slashes and "." segments are ignored, and escapes
  // are decoded before the lookup: "/%6C%6Fgo.svg" finds "/logo.svg".
  const std::vector<Case> cases = {
      {"/", "/index.html", html},
      {"", "/index.html", html},
      {"index", "/index.html", html},
      {"/index", "/index.html", html},
      {"/index.html", "/index.html", html},
      {"/index.html?theme=dark#top", "/index.html", html},
      {"/?x=/logo.svg", "/index.html", html},
      {"/chat", "/index.html", html},
      {"/settings/ai", "/index.html", html},
      {"/assets/", "/index.html", html},
      {"/%zz", "/index.html", html},
      {"/%ff%fe", "/index.html", html},
      {"/%", "/index.html", html},
      {"/../index.html", "/index.html", html},
      {"/logo.svg/", "/logo.svg", "image/svg+xml"},
      {"//logo.svg", "/logo.svg", "image/svg+xml"},
      {"/./logo.svg", "/logo.svg", "image/svg+xml"},
      {"/%6C%6Fgo.svg", "/logo.svg", "image/svg+xml"},
      {"/logo.svg#x", "/logo.svg", "image/svg+xml"},
      {"/logo-dark.svg", "/logo-dark.svg", "image/svg+xml"},
      {encode(diagram), diagram, "image/svg+xml"},
      {js, js, "text/javascript"},
      {js + "?v=1", js, "text/javascript"},
      {chunk, chunk, "text/javascript"},
      {css, css, "text/css"},
      {woff2, woff2, "application/font-woff"},
      {woff, woff, "application/font-woff"},
      {ttf, ttf, "application/font-sfnt"},
  };

  // The expected sources in serving order: 'self' first, then one hash for each script in key
  // order.
  std::vector<std::string> script_src = {"'self'"};
  for (auto& h : script_hashes(files)) script_src.push_back(h);
  for (const auto& c : cases) {
    // Adds the path to every failure reported in this pass, as the checks themselves do not name
    // it.
    SCOPED_TRACE("path \"" + c.path + "\"");
    PageResponse r = qd::webui::serve_page(c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, c.type);
    EXPECT_TRUE(r.body == files[c.key]) << "expected the bytes of " << c.key;
    std::string csp = header(r, "Content-Security-Policy");
    // Only HTML answers carry a policy. Other files must come with no headers at all, the type
    // being a separate field.
    if (c.type == html) {
      auto policy = parse_csp(csp);
      EXPECT_EQ(policy["script-src"], script_src);
    } else {
      EXPECT_TRUE(r.headers.empty());
    }
  }
}

TEST(webui_serve, StartPagePolicyIsTheBasePolicyWithTheScriptHash) {
  PageResponse r = qd::webui::serve_page("/index.html");
  // Parsing both policies into maps makes the order of directives irrelevant, while the order of
  // sources within a directive still counts.
  auto served = parse_csp(header(r, "Content-Security-Policy"));
  auto base = parse_csp(qd::webui::build_app_context().content_security_policy);
  std::map<std::string, std::vector<std::string>> want = {
      {"base-uri", {"'none'"}},
      {"connect-src", {"'self'"}},
      {"default-src", {"'self'"}},
      {"font-src", {"'self'", "data:"}},
      {"form-action", {"'none'"}},
      {"frame-src", {"'none'"}},
      {"img-src", {"'self'", "data:", "blob:", "books://localhost"}},
      {"object-src", {"'none'"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
  };
  // The default build names no statistics container: no outside host at all.
  EXPECT_EQ(base, want);
  // The served policy may differ from the base in script-src only, where the hashes follow 'self'.
  for (auto& h : qd::webui::asset_script_hashes("/index.html")) want["script-src"].push_back(h);
  EXPECT_EQ(served, want);
}

// Serving a small table of our own: placeholders, signatures, failures.
TEST(webui_serve, NoncesSignaturesAndUnreadableFiles) {
  using namespace qd::webui::detail;
  // Several entries set content against extension to show which decides the type. Byte strings
  // that contain NULs are built with an explicit length, since a plain literal would end at the
  // first one.
  std::map<std::string, std::string> table = {
      {"/index.html", "<p>start</p>"},
      {"/page.html",
       "<script nonce=\"__QD_SCRIPT_NONCE__\"></script><script nonce=\"__QD_SCRIPT_NONCE__\"></script>"
       "<style nonce=\"__QD_STYLE_NONCE__\"></style>"},
      {"/font.bin", std::string("wOF2\0\0", 6)},
      {"/fake.svg", "wOFFnot really a font"},
      {"/open.ttf", std::string("\0\1\0\0\0\x10", 6)},
      {"/pic.dat", std::string("\x89PNG\r\n\x1a\n", 8)},
      {"/data.json", "{}"},
      {"/broken.js", "x"},
  };
  // The three callbacks tell whether a key exists, read its bytes and list its script hashes.
  // "/broken.js" exists but cannot be read, which separates a read failure from an unknown path.
  // `table.at` throws for an unknown key, so existence has to be settled before reading.
  PageFiles files{
      [&](std::string_view k) { return table.count(std::string(k)) > 0; },
      [&](std::string_view k) -> std::optional<std::string> {
        if (k == "/broken.js") return std::nullopt;
        return table.at(std::string(k));
      },
      [](std::string_view k) {
        std::vector<std::string> h = {"'sha256-AAAA'"};
        if (k == "/page.html") h.push_back("'sha256-BBBB'");
        return h;
      },
  };
  // script-src is left out and style-src lacks 'self' on purpose of the checks below: both must
  // gain 'self' when nonces or hashes are added.
  CspPolicy policy = {{"default-src", {"'self'"}}, {"style-src", {"'unsafe-inline'"}}};
  // A counter in place of random values makes the nonces predictable and shows how many were drawn
  // and in which order.
  int counter = 0;
  auto nonce = [&] { return std::to_string(++counter); };

  PageResponse page = serve("/page", files, policy, nonce);
  // Each placeholder gets a value of its own, even when the same one appears twice: the scripts
  // take 1 and 2, the style takes 3. The request for "/page" also shows that ".html" is tried.
  EXPECT_EQ(page.body,
            "<script nonce=\"1\"></script><script nonce=\"2\"></script><style nonce=\"3\"></style>");
  auto csp = parse_csp(header(page, "Content-Security-Policy"));
  // The order is fixed: 'self', then the nonces, then the hashes, including the extra one that
  // only this page has.
  EXPECT_EQ(csp["script-src"], (std::vector<std::string>{"'self'", "'nonce-1'", "'nonce-2'", "'sha256-AAAA'",
                                                         "'sha256-BBBB'"}));
  EXPECT_EQ(csp["style-src"], (std::vector<std::string>{"'self'", "'unsafe-inline'", "'nonce-3'"}));
  EXPECT_EQ(csp["default-src"], (std::vector<std::string>{"'self'"}));

  struct Row {
    std::string path, type;
  };
  // A known signature gives the type where the extension says nothing, as with "/font.bin" and
  // "/pic.dat". The ".svg" name outweighs the font signature in "/fake.svg", and "/data.json" has
  // no signature to go by.
  for (const Row& row : std::vector<Row>{{"/font.bin", "application/font-woff"},
                                         {"/fake.svg", "image/svg+xml"},
                                         {"/open.ttf", "application/font-sfnt"},
                                         {"/pic.dat", "image/png"},
                                         {"/data.json", "application/json"}}) {
    PageResponse r = serve(row.path, files, policy, nonce);
    EXPECT_EQ(r.content_type, row.type) << row.path;
    EXPECT_TRUE(r.headers.empty()) << row.path;
  }
  // A file that exists but cannot be read is an error, whereas an unknown path falls back to the
  // start page.
  EXPECT_EQ(serve("/broken.js", files, policy, nonce).status, 500);
  EXPECT_EQ(serve("/nothing", files, policy, nonce).body, "<p>start</p>");
}

TEST(webui_context, IdentityWindowAndShellOperations) {
  auto c = qd::webui::build_app_context();
  EXPECT_EQ(c.identifier, "com.quorin.desk");
  EXPECT_EQ(c.product_name, "Quorin Desk");
  EXPECT_EQ(c.package_name, "quorin-desk");
  // The version text and its three parts are checked separately, so a version change has to update
  // both here.
  EXPECT_EQ(c.version, "0.6.0");
  EXPECT_EQ(c.version_parts.major, 0u);
  EXPECT_EQ(c.version_parts.minor, 6u);
  EXPECT_EQ(c.version_parts.patch, 0u);
  EXPECT_EQ(c.main_window.label, "main");
  EXPECT_EQ(c.main_window.title, "Quorin Desk");
  EXPECT_EQ(c.main_window.url, "quorin://localhost/index.html");
  EXPECT_EQ(c.main_window.width, 1440);
  EXPECT_EQ(c.main_window.height, 900);
  EXPECT_EQ(c.main_window.min_width, 480);
  EXPECT_EQ(c.main_window.min_height, 600);
  EXPECT_TRUE(c.main_window.center);
  EXPECT_FALSE(c.main_window.decorations);
  EXPECT_FALSE(c.main_window.file_drop);

  for (const char* op : {"window:minimize", "window:toggle_maximize", "window:close", "window:start_dragging",
                         "window:start_resize_dragging", "window:is_maximized", "app:version"}) {
    EXPECT_TRUE(qd::webui::shell_operation_allowed(c, op)) << op;
  }
  // Permission goes by the exact name. Related operations stay refused: "window:maximize" is
  // denied although "window:toggle_maximize" is allowed. A capital letter or a trailing space is
  // enough to miss.
  for (const char* op : {"window:set_title", "window:show", "window:maximize", "window:unmaximize",
                         "window:set_size", "app:exit", "Window:minimize", "window:minimize ", "",
                         "get_settings"}) {
    EXPECT_FALSE(qd::webui::shell_operation_allowed(c, op)) << op;
  }
}
