// The program's HTTP client (libcurl underneath): one client per use of a
// service (a conversation turn, a transcription, a connection test, an
// update check), built from the user's proxy choice. The requests of one
// client share its idle connections (and DNS answers and TLS sessions), so
// a turn's second request goes out on the first one's connection; clients
// never share them with each other.
//
// Transfers run on the runtime's event loop, on the strand of the task that
// opens them (every task of the runtime runs on one). The body reaches the
// reading task in chunks as it arrives, and nothing of it is held whole unless
// the caller asks for it (with a cap). Dropping a stream, or the task that
// reads it, aborts the transfer at once and closes its connection; only a
// connection whose exchange ended cleanly is used again.
//
// Part of the agent module's interface; include "agent/llm.h".
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/core.h"

namespace qd {

// An error of the HTTP client: its own text, then the texts of its causes,
// outermost first. `error_chain_text` joins them with ": ".
struct HttpError {
  std::string text;
  std::vector<std::string> causes;
  bool timed_out = false;  // the request's own time limit ran out
  bool cancelled = false;  // the request's cancel watch fired
};

std::string error_chain_text(const HttpError& e);

// The standard reason phrase of a status code ("Unauthorized"), from our own
// table, never from the server's status line; "<unknown status code>" for a
// code without one.
std::string_view status_reason(int status);
// "401 Unauthorized".
std::string status_text(int status);

// How a client reaches the network.
struct HttpClientOptions {
  // Off: always direct, the proxy environment variables ignored too.
  bool use_proxy = false;
  // With use_proxy on: empty for the system's proxy configuration (the
  // proxy environment variables such as HTTPS_PROXY and NO_PROXY; direct when
  // there are none), else the proxy for every request ("http://" is put in
  // front of a text without "://").
  std::string proxy;
  // Limits connection set-up only (TCP, proxy tunnel, TLS handshake).
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(15);
};

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string filename;      // empty: no file name
  std::string content_type;  // empty: none
  std::string data;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // http or https only
  // Extra headers. Names and values must not hold CR, LF or NUL.
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent as "Authorization: Bearer <token>" exactly as given. The client
  // refuses a token holding CR or LF, and sends a token only over https or
  // over plain http to a loopback address. It never appears in an error text
  // of the client's own.
  std::string bearer_token;
  std::optional<std::string> body;  // a raw body; set its Content-Type header
  std::vector<FormPart> form;       // when not empty: a multipart form body
  // Limit for the whole exchange, from sending to the end of the body.
  // None: no limit (a streamed answer may run for any length of time).
  std::optional<std::chrono::milliseconds> timeout;

  // A POST of a JSON text with the content type application/json.
  static HttpRequest post_json(std::string url, std::string json_text);
};

// Caps for bodies that are read whole.
inline constexpr size_t kMaxAnswerBody = 16u << 20;  // answers a caller parses
inline constexpr size_t kMaxErrorBody = 1u << 20;    // error bodies shown to the user

// A response whose head has arrived; the body follows in chunks.
class HttpStream {
 public:
  class Transfer;  // private to the implementation
  explicit HttpStream(std::shared_ptr<Transfer> transfer);
  ~HttpStream();  // aborts an unfinished transfer and closes its connection
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  int status() const;
  bool success() const { return status() >= 200 && status() <= 299; }
  // Header lines of the response; names in lower case, in received order.
  const std::vector<std::pair<std::string, std::string>>& headers() const;
  std::optional<std::string> header(std::string_view lower_case_name) const;

  // The next piece of the body as it arrives; nullopt once the body has
  // ended. A broken transfer is an error; after an error or the end, every
  // further call returns the end.
  Task<Result<std::optional<std::string>, HttpError>> next_chunk();
  // The rest of the body; more than `limit` bytes is an error.
  Task<Result<std::string, HttpError>> read_to_end(size_t limit = kMaxAnswerBody);
  // At most `limit` bytes of the rest of the body, the remainder dropped;
  // what arrived before a read error.
  Task<std::string> read_prefix(size_t limit = kMaxErrorBody);
  // Stops the transfer at once and closes its connection.
  void abort();

 private:
  std::shared_ptr<Transfer> transfer_;
};

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool success() const { return status >= 200 && status <= 299; }
};

class HttpClient {
 public:
  // Checks the options (the proxy address above all). Errors:
  // "Invalid proxy address {url}: {error}" (a proxy's user:password is shown
  // as "***"), "Could not create the HTTP client: {chain}".
  static Result<std::shared_ptr<HttpClient>> create(HttpClientOptions options);

  // Sends the request; completes once the response head has arrived (any
  // status; redirects are not followed) or the request failed.
  //
  // `cancel` is watched by the transfer itself (on each of its events, and
  // every 50 ms at most): once it fires, the transfer stops, its
  // connection is closed, and the pending open() or next_chunk() completes
  // with an error whose `cancelled` is set. This does not depend on the
  // awaiting task being cancelled, so a caller that races its task against
  // the same watch is covered even if that race's signal comes late.
  Task<Result<std::unique_ptr<HttpStream>, HttpError>> open(HttpRequest request, CancelWatch cancel = {});
  // open() and read_to_end(limit) in one; any status is a response.
  Task<Result<HttpResponse, HttpError>> send(HttpRequest request, size_t limit = kMaxAnswerBody,
                                             CancelWatch cancel = {});

  const HttpClientOptions& options() const { return options_; }

  class Pool;  // private to the implementation

 private:
  HttpClient(HttpClientOptions options, std::string proxy_url, std::shared_ptr<Pool> pool)
      : options_(std::move(options)), proxy_url_(std::move(proxy_url)), pool_(std::move(pool)) {}
  HttpClientOptions options_;
  std::string proxy_url_;  // after the "http://" rule; empty: none given
  // The idle connections of this client's requests; each transfer holds it
  // too, so it outlives a client dropped while a stream is still read.
  std::shared_ptr<Pool> pool_;
};

// Tests only: trust the certificate authorities in `pem_file` (instead of the
// system's) for every HTTPS connection made afterwards; empty restores the
// system's. Release code never calls it, and no setting leads to it.
void set_test_trusted_ca_file(const std::string& pem_file);

// A URL's text with any user:password in its authority replaced by "***".
std::string redact_url_userinfo(std::string_view url);

// `text` with every occurrence of `secret` replaced by "***"; unchanged for an
// empty secret. Every text of a service that the program shows, stores or
// logs goes through it with the credential sent, since a service may echo it.
std::string redact_secret(std::string text, std::string_view secret);
// The credential to redact from service texts: the token trimmed, or empty
// (nothing redacted) when it is shorter than 4 characters, since so short a
// text cannot be told apart from the words around it.
std::string redactable_credential(std::string_view token);

}  // namespace qd
