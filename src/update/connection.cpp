// The connection test of the Settings page: two probes, one after the other,
// with the proxy choice of the settings as they stand in the form.
#include <chrono>
#include <cstdio>

#include "agent/llm.h"
#include "update/update.h"
#include "update/update_build_config.h"

namespace qd {
namespace {

using Clock = std::chrono::steady_clock;

std::string elapsed_ms(Clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return std::to_string(ms);
}

json::OrderedValue row(const char* name, bool ok, std::string detail) {
  json::OrderedValue v = json::OrderedValue::object();
  v["name"] = name;
  v["ok"] = ok;
  v["detail"] = std::move(detail);
  return v;
}

// One decimal; printf rounds the exact binary value, so an exact tie goes to
// the even digit (0.25 gives 0.2) and 0.35, stored just below, gives 0.3.
std::string millions(double n) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.1f", n / 1000000.0);
  return buf;
}

Task<json::OrderedValue> probe_website(HttpClient& client, std::string url, std::chrono::milliseconds timeout) {
  // A placeholder host would only ever read "Not reachable".
  if (trim_unicode(url).empty()) co_return row("Website", false, kNoWebsiteNamed);
  auto start = Clock::now();
  HttpRequest request;
  request.url = std::move(url);
  request.timeout = timeout;
  auto opened = co_await client.open(std::move(request));
  if (!opened.ok()) co_return row("Website", false, "Not reachable (" + opened.error().text + ").");
  std::string n = elapsed_ms(start);
  // The body is never read; dropping the stream closes the connection.
  const int status = (*opened)->status();
  if (status < 200 || status > 299) {
    co_return row("Website", false, "Reachable but answered " + status_text(status) + " (" + n + " ms).");
  }
  co_return row("Website", true, "Connected in " + n + " ms.");
}

Task<json::OrderedValue> probe_ai_service(AiClientConfig config, std::chrono::milliseconds timeout) {
  if (auto missing = missing_configuration_error(config)) co_return row("AI service", false, std::move(*missing));
  auto client = build_http_client(config);
  if (!client.ok()) co_return row("AI service", false, std::move(client).error());
  auto start = Clock::now();
  std::string base = config.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  HttpRequest request;
  request.url = base + "/models";
  // Sent as configured; the client refuses it with CR/LF or over plain http
  // to another computer, and never follows a redirect.
  request.bearer_token = config.api_key;
  request.timeout = timeout;
  const std::string secret = redactable_credential(config.api_key);
  auto opened = co_await (*client)->open(std::move(request));
  if (!opened.ok()) {
    co_return row("AI service", false,
                  redact_secret("Request to " + endpoint_label(config.base_url) + " failed: " +
                                    error_chain_text(opened.error()),
                                secret));
  }
  std::string n = elapsed_ms(start);
  std::unique_ptr<HttpStream> stream = std::move(opened).value();
  if (!stream->success()) {
    std::string body = to_valid_utf8(co_await stream->read_prefix(kMaxErrorBody));
    // A service may echo the credential in its error message.
    co_return row("AI service", false, redact_secret(api_error_text(body), secret) + " (" + n + " ms)");
  }
  auto body = co_await stream->read_to_end(kMaxModelListBytes);
  std::string text = body.ok() ? to_valid_utf8(*body) : std::string();
  co_return row("AI service", true, "Connected in " + n + " ms." + quota_usage_text(text));
}

}  // namespace

const char kNoWebsiteNamed[] = "This build names no web site.";

std::string service_url() { return std::string(trim_unicode(kServiceUrl)); }

ConnectionTargets release_connection_targets() {
  ConnectionTargets t;
  t.website_url = service_url();
  return t;
}

std::string quota_usage_text(std::string_view body) {
  auto value = json::parse_value(body);
  if (!value.ok() || !value->is_object()) return "";
  auto quota = value->find("quota");
  if (quota == value->end() || !quota->is_object()) return "";
  auto used = quota->find("used");
  auto limit = quota->find("limit");
  if (used == quota->end() || limit == quota->end() || !used->is_number() || !limit->is_number()) return "";
  return " This month: " + millions(used->get<double>()) + "M of " + millions(limit->get<double>()) + "M tokens used.";
}

Task<Result<json::OrderedValue>> test_connection_with(Settings settings, ConnectionTargets targets) {
  AiClientConfig config = ai_client_config(settings);
  auto client = build_http_client(config);
  if (!client.ok()) co_return err(std::move(client).error());
  json::OrderedValue rows = json::OrderedValue::array();
  rows.push_back(co_await probe_website(**client, targets.website_url, targets.website_timeout));
  // Whatever the website gave, the AI service is probed too.
  rows.push_back(co_await probe_ai_service(std::move(config), targets.ai_timeout));
  co_return rows;
}

Task<Result<json::OrderedValue>> test_connection(Settings settings) {
  co_return co_await test_connection_with(std::move(settings), release_connection_targets());
}

}  // namespace qd
