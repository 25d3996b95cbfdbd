#include "registry/registry_client.h"

#include "base/build_settings.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/strings.h"
#include "registry/tunnel_rule.h"

namespace sonwick {
namespace {

constexpr const char* kCouldntReach = "couldn't reach the lookup service";
constexpr const char* kCouldntRegister = "couldn't register this computer";
constexpr const char* kRegisterStatus = "couldn't register this computer (%d)";
constexpr const char* kNotAllowed = "that address isn't an allowed tunnel";
constexpr const char* kCouldntUpdate = "couldn't update the lookup service";
constexpr const char* kUpdateStatus = "couldn't update the lookup service (%d)";
constexpr size_t kMaxAnswer = 4096;

bool keptInSegment(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ':':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string escapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (keptInSegment(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

registryClient::registryClient(std::string_view registry, std::chrono::milliseconds timeout)
    : base_(registry.empty() ? std::string(build::kDefaultRegistry) : std::string(registry)),
      timeout_(timeout) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

Result<registryClient::Answer> registryClient::do_(std::string_view method, std::string_view path,
                                                   std::string_view key,
                                                   const std::optional<std::string>& jsonBody) const {
  HttpRequest req;
  req.method = std::string(method);
  req.url = base_ + std::string(path);
  req.timeout = timeout_;
  req.maxBody = kMaxAnswer;
  req.headers.emplace_back("Accept", "application/json");
  if (jsonBody) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *jsonBody;
  }
  if (!key.empty()) req.headers.emplace_back("Authorization", "Bearer " + std::string(key));
  // Registering receives the keys and publishing sends one: neither may be led
  // to another address by a redirect.
  req.sameOriginRedirects = true;
  auto resp = httpDo(req);
  if (!resp) return fail(resp.error());
  // A body cut short still counts with what came: the status is the answer.
  return Answer{resp->status, std::move(resp->body)};
}

Result<registerRes> registryClient::Register() const {
  auto a = do_("POST", "/register", "", std::nullopt);
  if (!a) return fail(kCouldntReach);
  if (a->status != 201) return fail(withCode(kRegisterStatus, a->status));
  auto obj = JsonObject::parse(a->body);
  if (!obj) return fail(kCouldntRegister);
  registerRes r;
  if (!obj->read("id", r.ID) || !obj->read("writeKey", r.WriteKey) || !obj->read("readKey", r.ReadKey)) {
    return fail(kCouldntRegister);
  }
  if (r.ID.empty() || r.WriteKey.empty() || r.ReadKey.empty()) return fail(kCouldntRegister);
  return r;
}

Status registryClient::Put(std::string_view id, std::string_view writeKey, std::string_view url) const {
  // Checked before anything is sent: only a tunnel address may ever be published.
  if (!allowedTunnelURL(std::string(url))) return fail(kNotAllowed);
  JsonWriter body;
  body.beginObject().field("url", url).endObject();
  auto a = do_("PUT", "/server/" + escapePathSegment(id), writeKey, body.take());
  if (!a) return fail(kCouldntUpdate);
  if (a->status != 200 && a->status != 204) return fail(withCode(kUpdateStatus, a->status));
  return {};
}

}  // namespace sonwick
