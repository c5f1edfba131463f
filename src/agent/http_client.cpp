// The HTTP client over libcurl.
//
// Each transfer gets an easy handle in a multi handle of its own, driven by a
// thread of its own. The thread hands the response head and the body chunks
// to the awaiting task through a bounded channel; when the channel is full it
// waits, so a fast server cannot make us buffer more than the channel holds.
// An abort (the stream dropped, its reader abandoned, a body over its cap)
// wakes the thread out of its poll, and removing the unfinished transfer from
// its multi handle closes the connection.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "agent/http.h"

namespace qd {

namespace {

std::mutex g_ca_mutex;
std::string g_test_ca_file;

std::string test_ca_file() {
  std::lock_guard<std::mutex> lock(g_ca_mutex);
  return g_test_ca_file;
}

std::once_flag g_curl_once;
CURLcode g_curl_init = CURLE_OK;

CURLcode init_curl() {
  std::call_once(g_curl_once, [] { g_curl_init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return g_curl_init;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool has_line_break(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool is_loopback_host(std::string host) {
  host = lower(host);
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return false;
}

// Scheme and host of an absolute URL; false when curl cannot read it.
bool url_parts(const std::string& url, unsigned flags, std::string* scheme, std::string* host, std::string* error) {
  CURLU* h = curl_url();
  if (h == nullptr) {
    *error = "out of memory";
    return false;
  }
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, url.c_str(), flags);
  if (rc != CURLUE_OK) {
    *error = curl_url_strerror(rc);
    curl_url_cleanup(h);
    return false;
  }
  char* part = nullptr;
  if (curl_url_get(h, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    *scheme = lower(part);
    curl_free(part);
  }
  part = nullptr;
  rc = curl_url_get(h, CURLUPART_HOST, &part, 0);
  if (rc == CURLUE_OK) {
    *host = part;
    curl_free(part);
  }
  curl_url_cleanup(h);
  if (host->empty()) {
    *error = "no host in the address";
    return false;
  }
  return true;
}

// Replaces every occurrence of `secret` in `text` with "***".
void hide(std::string* text, const std::string& secret) {
  if (secret.empty()) return;
  size_t at = 0;
  while ((at = text->find(secret, at)) != std::string::npos) {
    text->replace(at, secret.size(), "***");
    at += 3;
  }
}

// The user:password part of a URL's authority, or empty.
std::string url_userinfo(std::string_view url) {
  const size_t scheme_end = url.rfind("://");
  const size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const size_t end = url.find_first_of("/?#", start);
  const std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return {};
  return std::string(authority.substr(0, at));
}

enum class PieceKind { kHead, kData, kEnd, kError };

struct Piece {
  PieceKind kind = PieceKind::kEnd;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string data;
  HttpError error;
};

using PieceChannel = asio::experimental::concurrent_channel<void(asio::error_code, std::shared_ptr<Piece>)>;

constexpr size_t kChannelCapacity = 32;
constexpr int kCancelPollMs = 50;

}  // namespace

std::string redact_url_userinfo(std::string_view url) {
  std::string out(url);
  const std::string info = url_userinfo(url);
  if (info.empty()) return out;
  const size_t scheme_end = url.rfind("://");
  const size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  out.replace(start, info.size(), "***");
  return out;
}

void set_test_trusted_ca_file(const std::string& pem_file) {
  std::lock_guard<std::mutex> lock(g_ca_mutex);
  g_test_ca_file = pem_file;
}

std::string error_chain_text(const HttpError& e) {
  std::string out = e.text;
  for (const auto& c : e.causes) out += ": " + c;
  return out;
}

std::string_view status_reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

std::string status_text(int status) { return std::to_string(status) + " " + std::string(status_reason(status)); }

HttpRequest HttpRequest::post_json(std::string url, std::string json_text) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(json_text);
  return r;
}

// ---- One transfer ----------------------------------------------------------

class HttpStream::Transfer {
 public:
  explicit Transfer(Executor ex) : channel_(std::move(ex), kChannelCapacity) {}

  ~Transfer() {
    stop();
    if (thread_.joinable()) thread_.join();
    if (multi_ != nullptr && easy_ != nullptr && added_) curl_multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (mime_ != nullptr) curl_mime_free(mime_);
    if (header_list_ != nullptr) curl_slist_free_all(header_list_);
  }

  // Prepares the handles; an error means nothing was sent.
  bool setup(const HttpClientOptions& options, const std::string& proxy_url, HttpRequest request, CancelWatch cancel,
             HttpError* error) {
    cancel_ = std::move(cancel);
    secrets_.push_back(url_userinfo(proxy_url));
    secrets_.push_back(url_userinfo(request.url));
    std::string scheme, host, why;
    if (!url_parts(request.url, 0, &scheme, &host, &why)) {
      *error = HttpError{"invalid address " + redact_url_userinfo(request.url), {why}, false};
      return false;
    }
    if (scheme != "http" && scheme != "https") {
      *error = HttpError{"invalid address " + redact_url_userinfo(request.url), {"only http and https are supported"},
                         false};
      return false;
    }
    if (!request.bearer_token.empty()) {
      if (has_line_break(request.bearer_token)) {
        *error = HttpError{"the API key holds a line break (CR or LF) and cannot be sent", {}, false};
        return false;
      }
      if (scheme != "https" && !is_loopback_host(host)) {
        *error = HttpError{"the API key is sent only over https (or over http to this computer), not to " +
                               redact_url_userinfo(request.url),
                           {},
                           false};
        return false;
      }
    }
    for (const auto& [name, value] : request.headers) {
      bool ok = !name.empty() && !has_line_break(value);
      for (char c : name) ok = ok && is_token_char(c);
      if (!ok) {
        *error = HttpError{"invalid header " + name, {}, false};
        return false;
      }
    }
    for (const auto& part : request.form) {
      if (has_line_break(part.name) || has_line_break(part.filename) || has_line_break(part.content_type)) {
        *error = HttpError{"invalid form part " + part.name, {}, false};
        return false;
      }
    }
    if (init_curl() != CURLE_OK) {
      *error = HttpError{"could not start the HTTP library", {}, false};
      return false;
    }
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (easy_ == nullptr || multi_ == nullptr) {
      *error = HttpError{"could not start the HTTP library", {}, false};
      return false;
    }
    has_timeout_ = request.timeout.has_value();
    CURL* e = easy_;
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    if (request.timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Plain http goes only to this computer, and never by way of a proxy:
    // a proxy would be a hop off this machine in clear text (credential
    // included), and a proxy's loopback is not ours anyway.
    const bool plain_loopback = scheme == "http" && is_loopback_host(host);
    if (!options.use_proxy || plain_loopback) {
      curl_easy_setopt(e, CURLOPT_PROXY, "");  // also ignores the proxy environment variables
    } else if (!proxy_url.empty()) {
      curl_easy_setopt(e, CURLOPT_PROXY, proxy_url.c_str());
      curl_easy_setopt(e, CURLOPT_NOPROXY, "");  // this proxy for every host, NO_PROXY ignored
    }
    const std::string ca = test_ca_file();
    if (!ca.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
      curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, ca.c_str());
    }

    // No "Expect: 100-continue" round trip before large bodies.
    header_list_ = curl_slist_append(header_list_, "Expect:");
    for (const auto& [name, value] : request.headers) {
      header_list_ = curl_slist_append(header_list_, (name + ": " + value).c_str());
    }
    if (!request.bearer_token.empty()) {
      header_list_ = curl_slist_append(header_list_, ("Authorization: Bearer " + request.bearer_token).c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list_);

    if (!request.form.empty()) {
      mime_ = curl_mime_init(e);
      for (const auto& p : request.form) {
        curl_mimepart* part = curl_mime_addpart(mime_);
        curl_mime_name(part, p.name.c_str());
        if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
        if (!p.content_type.empty() && curl_mime_type(part, p.content_type.c_str()) != CURLE_OK) {
          *error = HttpError{"invalid content type " + p.content_type, {}, false};
          return false;
        }
        curl_mime_data(part, p.data.data(), p.data.size());
      }
      curl_easy_setopt(e, CURLOPT_MIMEPOST, mime_);
      if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.body) {
      body_ = std::move(*request.body);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body_.data());
      if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    return true;
  }

  void start() {
    added_ = curl_multi_add_handle(multi_, easy_) == CURLM_OK;
    thread_ = std::thread([this] { run(); });
  }

  // Stops the transfer: the thread leaves its poll at once and removes the
  // unfinished transfer, which closes its connection.
  void stop() {
    abort_.store(true);
    space_.notify_all();
    if (multi_ != nullptr) curl_multi_wakeup(multi_);
  }

  // The next piece from the transfer thread. A receive that cannot complete
  // (the channel broken) reads as an error.
  Task<std::shared_ptr<Piece>> receive() {
    auto [ec, piece] = co_await channel_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    space_.notify_all();
    if (ec || !piece) {
      auto p = std::make_shared<Piece>();
      p->kind = PieceKind::kError;
      p->error = HttpError{"the transfer was interrupted", {ec ? ec.message() : "no data"}, false};
      co_return p;
    }
    co_return piece;
  }

  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  bool finished = false;

 private:
  void run() {
    if (!added_) {
      auto p = std::make_shared<Piece>();
      p->kind = PieceKind::kError;
      p->error = HttpError{"error sending request", {"could not start the transfer"}, false};
      push(std::move(p));
      return;
    }
    CURLcode result = CURLE_OK;
    bool done = false;
    bool cancelled = false;
    std::string multi_error;
    while (!abort_.load()) {
      if (cancel_.cancelled()) {
        cancelled = true;
        break;
      }
      int running = 0;
      const CURLMcode mc = curl_multi_perform(multi_, &running);
      if (mc != CURLM_OK) {
        multi_error = curl_multi_strerror(mc);
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          done = true;
        }
      }
      if (done || running == 0) break;
      // A short poll: the cancel watch has no way to wake us.
      curl_multi_poll(multi_, nullptr, 0, kCancelPollMs, nullptr);
    }
    curl_multi_remove_handle(multi_, easy_);
    added_ = false;
    if (abort_.load()) return;  // nobody waits for the rest
    auto p = std::make_shared<Piece>();
    if (cancelled || (done && result == CURLE_ABORTED_BY_CALLBACK && cancel_.cancelled())) {
      p->kind = PieceKind::kError;
      p->error = HttpError{"the request was cancelled", {}, false, true};
    } else if (!multi_error.empty()) {
      p->kind = PieceKind::kError;
      p->error = HttpError{head_sent_ ? "error reading the response body" : "error sending request", {multi_error},
                           false};
    } else if (!done || result != CURLE_OK) {
      p->kind = PieceKind::kError;
      p->error = make_error(done ? result : CURLE_RECV_ERROR);
    } else {
      if (!head_sent_ && !send_head()) return;
      p->kind = PieceKind::kEnd;
    }
    push(std::move(p));
  }

  HttpError make_error(CURLcode rc) {
    HttpError e;
    e.text = head_sent_ ? "error reading the response body" : "error sending request";
    std::string detail = errbuf_;
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    if (detail.empty()) detail = curl_easy_strerror(rc);
    for (const auto& s : secrets_) hide(&detail, s);
    e.causes.push_back(std::move(detail));
    e.timed_out = rc == CURLE_OPERATION_TIMEDOUT && has_timeout_;
    return e;
  }

  // Hands a piece to the reader, waiting while the channel is full.
  bool push(std::shared_ptr<Piece> p) {
    std::unique_lock<std::mutex> lock(space_mutex_);
    while (!abort_.load()) {
      if (channel_.try_send(asio::error_code{}, p)) return true;
      space_.wait_for(lock, std::chrono::milliseconds(20));
    }
    return false;
  }

  bool send_head() {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    auto p = std::make_shared<Piece>();
    p->kind = PieceKind::kHead;
    p->status = static_cast<int>(code);
    p->headers = std::move(pending_headers_);
    head_sent_ = true;
    return push(std::move(p));
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * count;
    std::string_view line(data, len);
    if (t->head_sent_) return len;  // trailers
    if (line.substr(0, 5) == "HTTP/") {
      t->pending_headers_.clear();  // a new head (after an interim 1xx answer)
      return len;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
      long code = 0;
      curl_easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200 && !t->send_head()) return 0;
      return len;
    }
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && line.front() != ' ' && line.front() != '\t') {
      std::string value(trim_unicode(line.substr(colon + 1)));
      t->pending_headers_.emplace_back(lower(line.substr(0, colon)), std::move(value));
    }
    return len;
  }

  static size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * count;
    if (t->abort_.load()) return 0;
    if (!t->head_sent_ && !t->send_head()) return 0;
    auto p = std::make_shared<Piece>();
    p->kind = PieceKind::kData;
    p->data.assign(data, len);
    return t->push(std::move(p)) ? len : 0;
  }

  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    return t->abort_.load() || t->cancel_.cancelled() ? 1 : 0;
  }

  PieceChannel channel_;
  std::mutex space_mutex_;
  std::condition_variable space_;
  std::atomic<bool> abort_{false};
  std::thread thread_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  bool added_ = false;
  curl_slist* header_list_ = nullptr;
  curl_mime* mime_ = nullptr;
  std::string body_;
  char errbuf_[CURL_ERROR_SIZE] = {0};
  bool has_timeout_ = false;
  CancelWatch cancel_;
  std::vector<std::string> secrets_;  // texts never to show in an error (user:password)
  // Owned by the transfer thread until the head is handed over.
  bool head_sent_ = false;
  std::vector<std::pair<std::string, std::string>> pending_headers_;
};

// ---- HttpStream --------------------------------------------------------------

HttpStream::HttpStream(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpStream::~HttpStream() = default;

int HttpStream::status() const { return transfer_->status; }

const std::vector<std::pair<std::string, std::string>>& HttpStream::headers() const { return transfer_->headers; }

std::optional<std::string> HttpStream::header(std::string_view lower_case_name) const {
  for (const auto& [name, value] : transfer_->headers) {
    if (name == lower_case_name) return value;
  }
  return std::nullopt;
}

void HttpStream::abort() {
  transfer_->finished = true;
  transfer_->stop();
}

Task<Result<std::optional<std::string>, HttpError>> HttpStream::next_chunk() {
  if (transfer_->finished) co_return std::optional<std::string>();
  std::shared_ptr<Piece> p = co_await transfer_->receive();
  switch (p->kind) {
    case PieceKind::kData:
      co_return std::optional<std::string>(std::move(p->data));
    case PieceKind::kError:
      transfer_->finished = true;
      co_return make_err(std::move(p->error));
    default:
      transfer_->finished = true;
      co_return std::optional<std::string>();
  }
}

Task<Result<std::string, HttpError>> HttpStream::read_to_end(size_t limit) {
  std::string out;
  for (;;) {
    auto chunk = co_await next_chunk();
    if (!chunk.ok()) co_return make_err(std::move(chunk).error());
    if (!chunk->has_value()) co_return out;
    if ((*chunk)->size() > limit - out.size()) {
      abort();
      co_return make_err(
          HttpError{"error reading the response body", {"longer than " + std::to_string(limit) + " bytes"}, false});
    }
    out += **chunk;
  }
}

Task<std::string> HttpStream::read_prefix(size_t limit) {
  std::string out;
  for (;;) {
    auto chunk = co_await next_chunk();
    if (!chunk.ok()) co_return std::string();
    if (!chunk->has_value()) co_return out;
    if ((*chunk)->size() >= limit - out.size()) {
      out.append(**chunk, 0, limit - out.size());
      abort();
      co_return out;
    }
    out += **chunk;
  }
}

// ---- HttpClient --------------------------------------------------------------

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
  std::string proxy_url;
  std::string redacted;
  options.proxy = trim_unicode_copy(options.proxy);
  if (options.use_proxy && !options.proxy.empty()) {
    proxy_url = options.proxy.find("://") != std::string::npos ? options.proxy : "http://" + options.proxy;
    redacted = redact_url_userinfo(proxy_url);
    std::string scheme, host, why;
    if (has_line_break(proxy_url)) {
      return err("Invalid proxy address " + redacted + ": the address holds a line break");
    }
    if (!url_parts(proxy_url, CURLU_NON_SUPPORT_SCHEME, &scheme, &host, &why)) {
      return err("Invalid proxy address " + redacted + ": " + why);
    }
    static const char* kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
    bool known = false;
    for (const char* s : kSchemes) known = known || scheme == s;
    if (!known) return err("Invalid proxy address " + redacted + ": unsupported proxy scheme " + scheme);
  }
  const CURLcode rc = init_curl();
  if (rc != CURLE_OK) {
    return err("Could not create the HTTP client: " +
               error_chain_text(HttpError{"the HTTP library failed to start", {curl_easy_strerror(rc)}, false}));
  }
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(options), std::move(proxy_url)));
}

Task<Result<std::unique_ptr<HttpStream>, HttpError>> HttpClient::open(HttpRequest request, CancelWatch cancel) {
  auto transfer = std::make_unique<HttpStream::Transfer>(co_await asio::this_coro::executor);
  HttpError error;
  if (!transfer->setup(options_, proxy_url_, std::move(request), std::move(cancel), &error)) {
    co_return make_err(std::move(error));
  }
  transfer->start();
  std::shared_ptr<Piece> p = co_await transfer->receive();
  if (p->kind == PieceKind::kError) co_return make_err(std::move(p->error));
  if (p->kind != PieceKind::kHead) {
    co_return make_err(HttpError{"error sending request", {"the transfer ended without a response"}, false});
  }
  transfer->status = p->status;
  transfer->headers = std::move(p->headers);
  co_return std::make_unique<HttpStream>(std::move(transfer));
}

Task<Result<HttpResponse, HttpError>> HttpClient::send(HttpRequest request, size_t limit, CancelWatch cancel) {
  auto stream = co_await open(std::move(request), std::move(cancel));
  if (!stream.ok()) co_return make_err(std::move(stream).error());
  HttpResponse r;
  r.status = (*stream)->status();
  r.headers = (*stream)->headers();
  auto body = co_await (*stream)->read_to_end(limit);
  if (!body.ok()) co_return make_err(std::move(body).error());
  r.body = std::move(*body);
  co_return r;
}

}  // namespace qd
