// The HTTP client over libcurl's multi-socket interface, on the runtime's
// own event loop.
//
// Each transfer gets an easy handle in a multi handle of its own. libcurl
// names the sockets it wants watched and the time it next wants to run; the
// runtime's reactor watches those sockets and an Asio timer keeps the time,
// all on the strand of the task that reads the transfer. Body bytes gather in
// one buffer that the reader takes whole; a reader that falls behind pauses
// the transfer. An abort (the stream dropped, its reader abandoned, a body
// over its cap) removes the unfinished transfer from its multi handle with
// reuse forbidden, which closes the connection.
//
// libcurl refuses (CURLM_RECURSIVE_API_CALL) any call on a multi handle made
// from inside one of its own callbacks, and curl_easy_pause is unsound there
// too. So one rule holds for every transfer: libcurl is entered only from the
// top of a handler on the transfer's strand, never from inside libcurl. Three
// things keep it, whatever executor the reading task runs on:
//  - the transfer always has a strand of its own kind: a task that runs on
//    none gets a new one (`serial_executor`, which compares the executor's
//    type, since a mistaken "already a strand" lets the transfer's handlers
//    run on two threads at once, both inside the same multi handle);
//  - a waiting task is never resumed in place: its completion is always
//    posted, so no outside code runs inside a transfer's handler (a task on a
//    plain thread-pool executor would otherwise go on right there, inside our
//    handler, and could drop or read its stream while libcurl is below it);
//  - every call into libcurl goes through `Transfer::Enter`, and every action
//    that calls libcurl (start, socket action, pause, abort) goes through
//    `Transfer::outside_libcurl`, which defers it to the strand's queue when
//    it is asked for from inside libcurl (or from off the strand).
// libcurl's own callbacks (socket, timer, header, write) call nothing of the
// multi handle: the socket callback keeps its watches by descriptor rather
// than with curl_multi_assign.
//
// The transfers of one client share a libcurl share handle holding the idle
// connections, DNS answers and TLS sessions. A connection is in one transfer
// at a time (each multi handle multiplexes only its own), and the share's
// lock callbacks guard the pool itself, since a client's transfers may run
// on strands of different threads.
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>
#include <curl/curl.h>

#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/thread_pool.hpp>
#include <array>
#include <cctype>
#include <cstring>
#include <mutex>
#include <typeinfo>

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

void hide(std::string* text, std::string_view secret) { *text = redact_secret(std::move(*text), secret); }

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

// What a waiting reader receives: the head (kept in the transfer), a piece
// of the body, the end, or the error that ended the transfer.
struct Piece {
  PieceKind kind = PieceKind::kEnd;
  std::string data;
  HttpError error;
};

constexpr int kCancelPollMs = 50;
// Body bytes held for a reader that has not taken them yet; beyond this the
// transfer pauses until the reader catches up.
constexpr size_t kMaxBuffered = 1u << 20;

using PoolStrand = asio::strand<asio::thread_pool::executor_type>;
using AnyStrand = asio::strand<Executor>;

// The executor's target when it is a `T`, else null. any_io_executor's own
// target<T>() in the Asio we build with casts whatever it holds without
// looking at its type, so the type is compared first.
template <typename T>
const T* target_as(const Executor& ex) {
  return ex.target_type() == typeid(T) ? ex.target<T>() : nullptr;
}

bool running_in(const Executor& ex) {
  if (const auto* s = target_as<PoolStrand>(ex)) return s->running_in_this_thread();
  if (const auto* s = target_as<AnyStrand>(ex)) return s->running_in_this_thread();
  return false;
}

// The strand a transfer lives on: the task's own when it runs on one (every
// task of the runtime does), else a new one.
Executor serial_executor(const Executor& ex) {
  if (target_as<PoolStrand>(ex) != nullptr || target_as<AnyStrand>(ex) != nullptr) return ex;
  return asio::make_strand(ex);
}

}  // namespace

std::string redact_secret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  size_t at = 0;
  while ((at = text.find(secret, at)) != std::string::npos) {
    text.replace(at, secret.size(), "***");
    at += 3;
  }
  return text;
}

std::string redactable_credential(std::string_view token) {
  std::string t = trim_unicode_copy(token);
  return t.size() < 4 ? std::string() : t;
}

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

// ---- The client's pool of connections ----------------------------------------

class HttpClient::Pool {
 public:
  // Null when libcurl cannot make a share handle (out of memory).
  static std::shared_ptr<Pool> make() {
    auto pool = std::shared_ptr<Pool>(new Pool());
    if (pool->share_ == nullptr) return nullptr;
    CURLSH* sh = pool->share_;
    bool ok = curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Pool::lock) == CURLSHE_OK &&
              curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Pool::unlock) == CURLSHE_OK &&
              curl_share_setopt(sh, CURLSHOPT_USERDATA, pool.get()) == CURLSHE_OK &&
              curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
              curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
              curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    return ok ? pool : nullptr;
  }
  // Every easy handle that used the share is cleaned up by now (each
  // transfer holds the pool); the idle connections close here.
  ~Pool() {
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  CURLSH* share() const { return share_; }

 private:
  Pool() : share_(init_curl() == CURLE_OK ? curl_share_init() : nullptr) {}

  std::mutex& mutex_for(curl_lock_data data) {
    const auto k = static_cast<size_t>(data);
    return mutexes_[k < mutexes_.size() ? k : 0];
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->mutex_for(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Pool*>(user)->mutex_for(data).unlock(); }

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

// ---- One transfer ----------------------------------------------------------

// All of a transfer's state is touched on one strand only: the strand of the
// task that opened it (or one made for it when that task runs elsewhere).
// libcurl's sockets are watched by the runtime's own reactor and its timer is
// an Asio timer on that strand, so there is no thread of our own, and a body
// chunk reaches a task that waits for it by a post to that task's executor
// (see the rule above).
class HttpStream::Transfer : public std::enable_shared_from_this<HttpStream::Transfer> {
 public:
  Transfer(Executor strand, std::shared_ptr<HttpClient::Pool> pool)
      : ex_(std::move(strand)), timer_(ex_), poll_(ex_), pool_(std::move(pool)) {}

  ~Transfer() {
    // No handler of ours runs any more (they hold weak references only), so
    // this thread has the handles to itself.
    remove_handle();
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    for (auto& w : watches_) w->release();
    if (waiter_) waiter_->completion.reset();  // its task is gone with its frame
    if (mime_ != nullptr) curl_mime_free(mime_);
    if (header_list_ != nullptr) curl_slist_free_all(header_list_);
  }

  // Prepares the handles; an error means nothing was sent.
  bool setup(const HttpClientOptions& options, const std::string& proxy_url, HttpRequest request, CancelWatch cancel,
             HttpError* error) {
    cancel_ = std::move(cancel);
    secrets_.push_back(url_userinfo(proxy_url));
    secrets_.push_back(url_userinfo(request.url));
    secrets_.push_back(redactable_credential(request.bearer_token));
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
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Transfer::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Transfer::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    if (pool_) curl_easy_setopt(easy_, CURLOPT_SHARE, pool_->share());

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

  // True on the transfer's strand.
  bool on_strand() const { return running_in(ex_); }

  // The next piece when one is ready now (on the strand only).
  std::optional<Piece> ready_piece(bool want_head) {
    if (want_head) {
      if (head_ready_) return Piece{PieceKind::kHead, {}, {}};
      if (done_) return Piece{PieceKind::kError, {}, end_error_.value_or(no_response())};
      return std::nullopt;
    }
    if (!buffer_.empty()) {
      Piece p{PieceKind::kData, std::move(buffer_), {}};
      buffer_.clear();
      resume_paused();
      return p;
    }
    if (done_) {
      if (end_error_) return Piece{PieceKind::kError, {}, *end_error_};
      return Piece{PieceKind::kEnd, {}, {}};
    }
    return std::nullopt;
  }

  // Waits on the strand for the head (`want_head`) or the next body piece;
  // `start` adds the transfer to its multi handle first. Cancelling the wait
  // (an abandoned task) aborts the transfer.
  Task<Piece> wait(bool want_head, bool start) {
    auto self = shared_from_this();
    return asio::async_initiate<decltype(asio::use_awaitable), void(Piece)>(
        [self, want_head, start](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto waiter = std::make_shared<Waiter>();
          waiter->want_head = want_head;
          waiter->completion = std::make_unique<CompletionOf<decltype(handler)>>(std::move(handler));
          if (slot.is_connected()) {
            // Posted, not run here: completing the wait clears this very slot.
            std::weak_ptr<Transfer> weak = self;
            slot.assign([weak, ex = self->ex_](asio::cancellation_type) {
              asio::post(ex, [weak] {
                if (auto t = weak.lock()) t->abort_now();
              });
            });
            waiter->slot = slot;
          }
          self->outside_libcurl([self, waiter, start]() mutable {
            if (start) self->start();
            if (auto p = self->ready_piece(waiter->want_head)) {
              waiter->finish(std::move(*p));
              return;
            }
            self->waiter_ = std::move(waiter);
          });
        },
        asio::use_awaitable);
  }

  // Stops the transfer at once (on the strand): removing an unfinished
  // transfer closes its connection. A waiting reader sees the end.
  void abort_now() {
    if (!done_) {
      done_ = true;
      remove_handle();
    }
    buffer_.clear();
    end_error_.reset();
    timer_.cancel();
    poll_.cancel();
    if (waiter_) std::exchange(waiter_, nullptr)->finish(Piece{PieceKind::kEnd, {}, {}});
  }

  // abort_now from any thread.
  void abort() {
    auto self = shared_from_this();
    outside_libcurl([self] { self->abort_now(); });
  }

  // Runs `f` at once when this thread is on the strand and not inside
  // libcurl; else queues it on the strand, where it runs at the top of a
  // handler of its own. Every action that calls libcurl comes through here.
  template <typename F>
  void outside_libcurl(F f) {
    if (on_strand() && in_libcurl_ == 0) {
      f();
    } else {
      asio::post(ex_, std::move(f));
    }
  }

  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  bool finished = false;  // reader side: the end or an error was handed out

 private:
  // The waiting task's completion handler, type-erased (it is move-only).
  struct Completion {
    virtual ~Completion() = default;
    virtual void run(Piece p) = 0;
  };
  template <typename Handler>
  struct CompletionOf : Completion {
    explicit CompletionOf(Handler h) : handler(std::move(h)) {}
    // Always posted, never run in place: the task goes on in a handler of its
    // own, outside everything of ours (the rule at the top of this file).
    void run(Piece p) override {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [h = std::move(handler), p = std::move(p)]() mutable { std::move(h)(std::move(p)); });
    }
    Handler handler;
  };

  struct Waiter {
    bool want_head = false;
    std::unique_ptr<Completion> completion;
    asio::cancellation_slot slot;
    void finish(Piece p) {
      if (slot.is_connected()) slot.clear();
      std::unique_ptr<Completion> c = std::move(completion);
      if (c) c->run(std::move(p));
    }
  };

  // Marks the time this thread spends inside libcurl for this transfer.
  class Enter {
   public:
    explicit Enter(Transfer* t) : t_(t) { ++t_->in_libcurl_; }
    ~Enter() { --t_->in_libcurl_; }
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;

   private:
    Transfer* t_;
  };

  // One socket of the transfer, watched by the runtime's reactor. libcurl
  // opens and closes the socket; the watch registers a duplicate of its own.
  // The reactor keys registrations by descriptor number, and a connection of
  // the client's shared pool can be taken up by the next transfer (on another
  // strand) while the transfer that used it last still watches it: with the
  // socket's own number the second registration would be refused.
  struct Watch {
    Watch(const Executor& ex, curl_socket_t fd) : fd(fd), d(ex) {
      const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      asio::error_code ec;
      if (own >= 0) {
        d.assign(own, ec);
        if (ec) ::close(own);
      }
      gone = own < 0 || static_cast<bool>(ec);
    }
    void release() {
      if (!gone) {
        gone = true;
        asio::error_code ignored;
        d.cancel(ignored);
        d.close(ignored);
      }
    }
    curl_socket_t fd;
    asio::posix::stream_descriptor d;
    int want = 0;
    bool reading = false;
    bool writing = false;
    bool gone = false;
  };

  static HttpError no_response() {
    return HttpError{"error sending request", {"the transfer ended without a response"}, false};
  }

  void start() {
    CURLMcode mc;
    {
      Enter in(this);
      mc = curl_multi_add_handle(multi_, easy_);
    }
    if (mc != CURLM_OK) {
      finish_with(HttpError{"error sending request", {"could not start the transfer"}, false});
      return;
    }
    added_ = true;
    arm_cancel_poll();
  }

  // The cancel watch cannot wake us, so it is looked at on every event and
  // at least every 50 ms.
  void arm_cancel_poll() {
    std::weak_ptr<Transfer> weak = weak_from_this();
    poll_.expires_after(std::chrono::milliseconds(kCancelPollMs));
    poll_.async_wait(asio::bind_executor(ex_, [weak](asio::error_code ec) {
      auto t = weak.lock();
      if (ec || !t || t->done_) return;
      if (!t->check_cancel()) t->arm_cancel_poll();
      t->deliver();
    }));
  }

  // True (and the transfer ended) once the cancel watch fired.
  bool check_cancel() {
    if (done_ || !cancel_.cancelled()) return false;
    finish_with(HttpError{"the request was cancelled", {}, false, true});
    return true;
  }

  // An unfinished exchange leaves its connection in an unknown state (a
  // request half sent, an answer half read): forbidding reuse makes libcurl
  // close it rather than hand it back to the pool.
  void remove_handle() {
    if (added_) {
      added_ = false;
      if (!completed_) curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
      Enter in(this);
      curl_multi_remove_handle(multi_, easy_);
    }
    // The connection, if kept, is the pool's now; the next transfer watches it.
    for (auto& w : watches_) w->release();
    watches_.clear();
  }

  void finish_with(std::optional<HttpError> error) {
    if (done_) return;
    done_ = true;
    remove_handle();
    timer_.cancel();
    poll_.cancel();
    if (!error && !head_ready_) take_head();
    end_error_ = std::move(error);
  }

  // Hands what is ready to a waiting reader.
  void deliver() {
    if (!waiter_) return;
    if (auto p = ready_piece(waiter_->want_head)) std::exchange(waiter_, nullptr)->finish(std::move(*p));
  }

  // After libcurl did some work: a finished transfer, then the reader.
  void after_action() {
    if (!done_) {
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        const CURLcode rc = msg->data.result;
        completed_ = true;
        if (rc == CURLE_OK) {
          finish_with(std::nullopt);
        } else {
          finish_with(make_error(rc));
        }
        break;
      }
    }
    if (!done_) check_cancel();
    deliver();
  }

  void action(curl_socket_t fd, int flags) {
    if (done_) return;
    int running = 0;
    CURLMcode mc;
    {
      Enter in(this);
      mc = curl_multi_socket_action(multi_, fd, flags, &running);
    }
    if (watch_failed_) {
      finish_with(HttpError{head_ready_ ? "error reading the response body" : "error sending request",
                            {"could not watch a socket"},
                            false});
    } else if (mc != CURLM_OK) {
      finish_with(HttpError{head_ready_ ? "error reading the response body" : "error sending request",
                            {curl_multi_strerror(mc)},
                            false});
    }
    after_action();
  }

  void arm(const std::shared_ptr<Watch>& w) {
    if (w->gone || done_) return;
    std::weak_ptr<Transfer> weak = weak_from_this();
    if ((w->want & CURL_POLL_IN) != 0 && !w->reading) {
      w->reading = true;
      w->d.async_wait(asio::posix::stream_descriptor::wait_read,
                      asio::bind_executor(ex_, [weak, w](asio::error_code ec) {
                        w->reading = false;
                        if (ec || w->gone) return;
                        if (auto t = weak.lock()) t->ready(w, CURL_CSELECT_IN);
                      }));
    }
    if ((w->want & CURL_POLL_OUT) != 0 && !w->writing) {
      w->writing = true;
      w->d.async_wait(asio::posix::stream_descriptor::wait_write,
                      asio::bind_executor(ex_, [weak, w](asio::error_code ec) {
                        w->writing = false;
                        if (ec || w->gone) return;
                        if (auto t = weak.lock()) t->ready(w, CURL_CSELECT_OUT);
                      }));
    }
  }

  void ready(const std::shared_ptr<Watch>& w, int flags) {
    action(w->fd, flags);
    arm(w);
  }

  std::shared_ptr<Watch> watch_of(curl_socket_t fd) const {
    for (const auto& w : watches_) {
      if (w->fd == fd) return w;
    }
    return nullptr;
  }

  // Inside libcurl: touches only our own watches (libcurl tells of a
  // socket's removal before it closes it, so a descriptor names one watch).
  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* t = static_cast<Transfer*>(user);
    std::shared_ptr<Watch> w = t->watch_of(fd);
    if (what == CURL_POLL_REMOVE) {
      if (w) {
        w->release();
        std::erase(t->watches_, w);
      }
      return 0;
    }
    if (!w) {
      w = std::make_shared<Watch>(t->ex_, fd);
      if (w->gone) {
        t->watch_failed_ = true;  // ends the transfer once libcurl returns
        return 0;
      }
      t->watches_.push_back(w);
    }
    w->want = what;
    t->arm(w);
    return 0;
  }

  // Inside libcurl: only arms our timer, whose handler runs later on the strand.
  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (timeout_ms < 0) {
      t->timer_.cancel();
      return 0;
    }
    std::weak_ptr<Transfer> weak = t->weak_from_this();
    t->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    t->timer_.async_wait(asio::bind_executor(t->ex_, [weak](asio::error_code ec) {
      if (ec) return;
      if (auto s = weak.lock()) s->action(CURL_SOCKET_TIMEOUT, 0);
    }));
    return 0;
  }

  HttpError make_error(CURLcode rc) {
    HttpError e;
    e.text = head_ready_ ? "error reading the response body" : "error sending request";
    std::string detail = errbuf_;
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    if (detail.empty()) detail = curl_easy_strerror(rc);
    for (const auto& s : secrets_) hide(&detail, s);
    e.causes.push_back(std::move(detail));
    e.timed_out = rc == CURLE_OPERATION_TIMEDOUT && has_timeout_;
    return e;
  }

  void take_head() {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    status = static_cast<int>(code);
    headers = std::move(pending_headers_);
    pending_headers_.clear();
    head_ready_ = true;
  }

  void resume_paused() {
    if (!paused_ || done_) return;
    if (in_libcurl_ != 0) {
      // Never reached while the rule above holds; kept so that breaking it
      // defers the resume rather than re-entering libcurl.
      std::weak_ptr<Transfer> weak = weak_from_this();
      asio::post(ex_, [weak] {
        if (auto t = weak.lock()) t->resume_paused();
      });
      return;
    }
    paused_ = false;
    // May hand the held data to on_write at once; libcurl then asks for a
    // timer to carry on reading.
    Enter in(this);
    curl_easy_pause(easy_, CURLPAUSE_CONT);
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * count;
    std::string_view line(data, len);
    if (t->head_ready_) return len;  // trailers
    if (line.substr(0, 5) == "HTTP/") {
      t->pending_headers_.clear();  // a new head (after an interim 1xx answer)
      return len;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
      long code = 0;
      curl_easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) t->take_head();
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
    if (t->done_) return 0;
    if (!t->head_ready_) t->take_head();
    // A reader that does not keep up holds the transfer, not our memory.
    if (t->buffer_.size() >= kMaxBuffered) {
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->buffer_.append(data, len);
    return len;
  }

  Executor ex_;
  asio::steady_timer timer_;  // libcurl's own timer
  asio::steady_timer poll_;   // the cancel watch's
  std::shared_ptr<Waiter> waiter_;
  std::vector<std::shared_ptr<Watch>> watches_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  std::shared_ptr<HttpClient::Pool> pool_;
  bool added_ = false;
  bool completed_ = false;  // libcurl finished the exchange (well or not)
  curl_slist* header_list_ = nullptr;
  curl_mime* mime_ = nullptr;
  std::string body_;
  char errbuf_[CURL_ERROR_SIZE] = {0};
  bool has_timeout_ = false;
  CancelWatch cancel_;
  std::vector<std::string> secrets_;  // texts never to show in an error (user:password, the token)
  bool head_ready_ = false;
  std::vector<std::pair<std::string, std::string>> pending_headers_;
  std::string buffer_;  // body bytes not yet taken by the reader
  bool paused_ = false;
  bool done_ = false;
  bool watch_failed_ = false;
  std::optional<HttpError> end_error_;
  int in_libcurl_ = 0;  // depth of calls into libcurl on this thread (on the strand)
};

// ---- HttpStream --------------------------------------------------------------

HttpStream::HttpStream(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpStream::~HttpStream() { transfer_->abort(); }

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
  transfer_->abort();
}

Task<Result<std::optional<std::string>, HttpError>> HttpStream::next_chunk() {
  if (transfer_->finished) co_return std::optional<std::string>();
  // Bytes that arrived while the task was busy are taken without a wait.
  std::optional<Piece> ready;
  if (transfer_->on_strand()) ready = transfer_->ready_piece(false);
  if (!ready) {
    Piece waited = co_await transfer_->wait(false, false);
    ready.emplace(std::move(waited));
  }
  Piece& p = *ready;
  switch (p.kind) {
    case PieceKind::kData:
      co_return std::optional<std::string>(std::move(p.data));
    case PieceKind::kError:
      transfer_->finished = true;
      co_return make_err(std::move(p.error));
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
  auto pool = Pool::make();
  if (!pool) {
    return err("Could not create the HTTP client: " +
               error_chain_text(HttpError{"the HTTP library failed to start", {"out of memory"}, false}));
  }
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(options), std::move(proxy_url), std::move(pool)));
}

Task<Result<std::unique_ptr<HttpStream>, HttpError>> HttpClient::open(HttpRequest request, CancelWatch cancel) {
  const Executor task_executor = co_await asio::this_coro::executor;
  auto transfer = std::make_shared<HttpStream::Transfer>(serial_executor(task_executor), pool_);
  HttpError error;
  if (!transfer->setup(options_, proxy_url_, std::move(request), std::move(cancel), &error)) {
    co_return make_err(std::move(error));
  }
  Piece p = co_await transfer->wait(true, true);
  if (p.kind == PieceKind::kError) co_return make_err(std::move(p.error));
  if (p.kind != PieceKind::kHead) {
    co_return make_err(HttpError{"error sending request", {"the transfer ended without a response"}, false});
  }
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
