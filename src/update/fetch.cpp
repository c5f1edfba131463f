// Fetching the manifest, and the two update commands.
#include "agent/llm.h"
#include "update/update.h"

namespace qd {

const char kNoUpdateServer[] = "This build has no update server.";

// Arguments are taken by value so that they live in the coroutine across its suspensions. A blank
// address or key ends the call before a client is built, so no request goes out.
Task<Result<UpdateInfo>> fetch_update_info(AiSettings ai, UpdateSource source) {
  if (trim_unicode(source.manifest_url).empty() || trim_unicode(source.public_key).empty()) {
    co_return err(std::string(kNoUpdateServer));
  }
  // The same proxy choice as the AI service, from the settings of the moment.
  Settings settings;
  // The other settings stay at their defaults; the client configuration is derived from the AI
  // part alone.
  settings.ai = std::move(ai);
  auto client = build_http_client(ai_client_config(settings));
  if (!client.ok()) co_return err(std::move(client).error());

  HttpRequest request;
  // An address that already has a query is extended: "/m.json" gets "?t=...", "/m.json?x=1" gets
  // "&t=...".
  request.url = source.manifest_url + (source.manifest_url.find('?') != std::string::npos ? "&" : "?") +
                "t=" + std::to_string(now_ms());
  // The time query and no-cache keep proxies and caches from serving an old manifest.
  request.headers.emplace_back("Cache-Control", "no-cache");
  request.timeout = source.timeout;

  auto opened = co_await (*client)->open(std::move(request));
  if (!opened.ok()) co_return err("Could not reach the update server: " + opened.error().text);
  std::unique_ptr<HttpStream> stream = std::move(opened).value();
  const int status = stream->status();
  // Tested before the general range so that a missing manifest reads as "nothing published" and
  // not as a server fault.
  if (status == 404) co_return err("No release has been published yet.");
  if (status < 200 || status > 299) co_return err("The update server returned " + status_text(status) + ".");

  auto body = co_await stream->read_to_end(kMaxManifestBytes);
  // A failed read, an oversized body included, gets the same text as a body that does not parse.
  if (!body.ok()) co_return err("The update manifest is not valid JSON.");
  auto value = json::parse_value(*body);
  if (!value.ok()) co_return err("The update manifest is not valid JSON.");
  // The parsed value is still unproven here; check_update_manifest verifies the signature before
  // it takes out any field.
  co_return check_update_manifest(std::move(value).value(), source.running_version, source.public_key);
}

Task<Result<json::OrderedValue>> update_check_from(AiSettings ai, UpdateSource source) {
  auto info = co_await fetch_update_info(std::move(ai), std::move(source));
  if (!info.ok()) co_return err(std::move(info).error());
  co_return update_info_json(*info);
}

Task<Result<json::OrderedValue>> update_check(AiSettings ai) {
  co_return co_await update_check_from(std::move(ai), release_update_source());
}

Task<Result<json::Value>> update_open_download_from(AiSettings ai, UpdateSource source, UrlOpener open) {
  // Fetched and verified anew: nothing from an earlier check is trusted.
  std::string home_url = source.manifest_url;
  // source is moved away here, which is why its address was copied above.
  auto info = co_await fetch_update_info(std::move(ai), std::move(source));
  if (!info.ok()) co_return err(std::move(info).error());
  auto link = url_authority(info->url);
  auto home = url_authority(home_url);
  if (link.has_value() != home.has_value() || (link && *link != *home)) {
    co_return err("The download link is not on the release server.");
  }
  if (Status st = open(info->url); !st.ok()) co_return err(std::move(st).error());
  co_return json::Value(nullptr);
}

Task<Result<json::Value>> update_open_download(AiSettings ai) {
  co_return co_await update_open_download_from(std::move(ai), release_update_source(),
                                               [](const std::string& url) { return open_url(url); });
}

}  // namespace qd
