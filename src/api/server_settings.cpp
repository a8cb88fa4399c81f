#include "api/server_settings.h"

#include <cstdint>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "util/netip.h"
#include "util/scope_exit.h"
#include "util/strings.h"

namespace tq::api {

namespace {

constexpr std::string_view kNotIPv4CIDR = "IPv4 network must be an IPv4 CIDR";
constexpr std::string_view kUnexpectedAnswer = "unexpected answer from the IP service";
// An address is far shorter; the rest of a longer answer is not read.
constexpr std::size_t kMaxAnswer = 100;

// Collects the first kMaxAnswer bytes of the body, then stops the transfer.
struct AnswerSink {
  std::string body;
  bool cut = false;

  static std::size_t onData(char* data, std::size_t size, std::size_t n, void* self) {
    auto* sink = static_cast<AnswerSink*>(self);
    const std::size_t len = size * n;
    const std::size_t room = kMaxAnswer - sink->body.size();
    if (len > room) {
      sink->body.append(data, room);
      sink->cut = true;
      return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    sink->body.append(data, len);
    return len;
  }
};

}  // namespace

Status renumberPeers(Config& cfg, std::string_view previous) {
  const std::optional<IPPrefix> before = IPPrefix::parse(previous);
  if (!before || !before->addr().is4()) return fail(errorf("invalid IPv4 network {}", quote(previous)));
  const std::optional<IPPrefix> parsed = IPPrefix::parse(cfg.server.ipv4);
  if (!parsed || !parsed->addr().is4()) return fail(userError(std::string(kNotIPv4CIDR)));
  const IPPrefix after = parsed->masked();
  cfg.server.ipv4 = after.str();

  const uint32_t from = before->masked().addr().v4Value();
  const uint32_t to = after.addr().v4Value();
  // Offsets from 2^h - 1 up would land on the broadcast address or beyond.
  const uint64_t limit = (uint64_t{1} << (32 - after.bits())) - 1;
  for (Peer& p : cfg.peers) {
    const std::optional<IPAddr> ip = IPAddr::parse(p.ipv4);
    if (!ip || !ip->is4()) return fail(errorf("peer {} has no valid IPv4 address", quote(p.name)));
    const uint32_t offset = ip->v4Value() - from;
    if (offset >= limit) return fail(badRequest("{} is too small for the existing peers", after.str()));
    p.ipv4 = IPAddr::v4(to + offset).str();
  }
  return {};
}

Result<std::string> detectPublicIP(const std::string& url, const std::string& caFile,
                                   std::chrono::milliseconds timeout) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  CURL* curl = curl_easy_init();
  if (curl == nullptr) return fail(badRequest("could not detect the public IP: cannot start an HTTP client"));
  const scopeExit cleanup([curl] { curl_easy_cleanup(curl); });

  AnswerSink sink;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // HTTPS only, redirects included, with the peer's certificate and name
  // verified (libcurl's default, stated so it stays that way).
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);  // only the given authorities
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &AnswerSink::onData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);

  const CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.cut)) {
    return fail(badRequest("could not detect the public IP: {}", errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc)));
  }
  // Whatever the status code: an echo service answering an error page
  // fails the address check below.
  const std::optional<IPAddr> ip = IPAddr::parse(trimSpace(sink.body));
  if (!ip) return fail(userError(std::string(kUnexpectedAnswer)));
  return ip->str();
}

}  // namespace tq::api
