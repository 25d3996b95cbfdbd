#include "base/http_client.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "base/strings.h"

namespace sonwick {
namespace {

constexpr std::string_view kNoLibcurl = "http: libcurl is not available: ";

#ifdef __APPLE__
constexpr const char* kLibcurlName = "libcurl.4.dylib";
#else
constexpr const char* kLibcurlName = "libcurl.so.4";
#endif

// libcurl is opened on first use rather than linked: loading it and the many
// libraries it depends on took about a third of the server's start-up, and
// start-up sends no request; only the setup flow and the refresh do.
struct CurlApi {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_url) url;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_get) url_get;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_strerror) url_strerror;
  decltype(&curl_free) free;
};

// Loads libcurl once per process and keeps it loaded; a failure is remembered
// and reported to every caller.
Result<const CurlApi*> curlApi() {
  static std::once_flag once;
  static CurlApi api;
  static std::optional<Error> failure;
  std::call_once(once, [] {
    void* lib = dlopen(kLibcurlName, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = dlerror();
      failure = Error(std::string(kNoLibcurl) + (why ? why : kLibcurlName));
      return;
    }
    auto bind = [&](auto& fn, const char* name) {
      if (failure) return;
      dlerror();
      void* sym = dlsym(lib, name);
      if (!sym) {
        const char* why = dlerror();
        failure = Error(std::string(kNoLibcurl) + (why ? why : name));
        return;
      }
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(sym);
    };
    bind(api.global_init, "curl_global_init");
    bind(api.easy_init, "curl_easy_init");
    bind(api.easy_setopt, "curl_easy_setopt");
    bind(api.easy_perform, "curl_easy_perform");
    bind(api.easy_getinfo, "curl_easy_getinfo");
    bind(api.easy_cleanup, "curl_easy_cleanup");
    bind(api.easy_strerror, "curl_easy_strerror");
    bind(api.slist_append, "curl_slist_append");
    bind(api.slist_free_all, "curl_slist_free_all");
    bind(api.url, "curl_url");
    bind(api.url_set, "curl_url_set");
    bind(api.url_get, "curl_url_get");
    bind(api.url_cleanup, "curl_url_cleanup");
    bind(api.url_strerror, "curl_url_strerror");
    bind(api.free, "curl_free");
    if (failure) {
      dlclose(lib);
      return;
    }
    api.global_init(CURL_GLOBAL_DEFAULT);
  });
  if (failure) return fail(*failure);
  return &api;
}

struct Transfer {
  const CurlApi* api;
  const HttpRequest* req;
  HttpResponse* resp;
  CURL* curl;
  bool sawLocation = false;
  bool answered = false;  // the headers of the final (not followed) answer arrived
  bool capped = false;    // stopped on purpose at maxBody
  size_t taken = 0;
  std::optional<Error> sinkError;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.size() >= 9 && (line.starts_with("HTTP/") || line.starts_with("http/"))) {
    t->sawLocation = false;
  } else if (line.size() > 9 && (line[0] == 'L' || line[0] == 'l')) {
    if (asciiEqualFold(line.substr(0, 9), "location:")) t->sawLocation = true;
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    t->api->easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    // 1xx answers come before the real one; a redirect that will be followed is
    // not the answer either.
    bool followed =
        t->sawLocation && (code == 301 || code == 302 || code == 303 || code == 307 || code == 308);
    if (code >= 200 && !followed) {
      t->answered = true;
      t->resp->status = code;
      if (t->req->onStatus) {
        if (auto r = t->req->onStatus(code); !r) {
          t->sinkError = r.error();
          return 0;  // stops the transfer
        }
      }
    }
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  size_t room = t->req->maxBody - t->taken;
  size_t take = len < room ? len : room;
  if (take > 0) {
    std::string_view chunk(data, take);
    if (t->req->sink) {
      if (auto r = t->req->sink(chunk); !r) {
        t->sinkError = r.error();
        return 0;  // stops the transfer
      }
    } else {
      t->resp->body.append(chunk);
    }
    t->taken += take;
  }
  if (take < len || t->taken >= t->req->maxBody) {
    if (take < len) {
      t->capped = true;
      return 0;
    }
  }
  return len;
}

// The port text of an absolute URL that libcurl has already accepted: after the
// scheme and its slashes, the authority up to "/", "?" or "#", past any user
// information, past an IPv6 literal's brackets. nullopt when it cannot be told.
std::optional<std::string> writtenPort(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  size_t start = colon + 1;
  while (start < url.size() && url[start] == '/') ++start;
  std::string_view auth = url.substr(start, url.find_first_of("/?#", start) - start);
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  if (auth.starts_with('[')) {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    auth.remove_prefix(close + 1);
  }
  size_t sep = auth.find(':');
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view port = auth.substr(sep + 1);
  for (char ch : port) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  return std::string(port);
}

struct CurlDeleter {
  const CurlApi* api;
  void operator()(CURL* c) const { api->easy_cleanup(c); }
};
struct SlistDeleter {
  const CurlApi* api;
  void operator()(curl_slist* l) const { api->slist_free_all(l); }
};

}  // namespace

Result<HttpResponse> httpDo(const HttpRequest& req) {
  auto loaded = curlApi();
  if (!loaded) return fail(loaded.error());
  const CurlApi& api = **loaded;
  std::unique_ptr<CURL, CurlDeleter> curl(api.easy_init(), CurlDeleter{&api});
  if (!curl) return fail("http: couldn't make a client");
  CURL* c = curl.get();
  HttpResponse resp;
  Transfer t{&api, &req, &resp, c, false, false, false, 0, std::nullopt};

  api.easy_setopt(c, CURLOPT_URL, req.url.c_str());
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  api.easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  api.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  api.easy_setopt(c, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  api.easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr);
  api.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) api.easy_setopt(c, CURLOPT_CAINFO, ca);
  api.easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  api.easy_setopt(c, CURLOPT_HEADERDATA, &t);
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &t);

  if (req.method == "GET") {
    api.easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    api.easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    api.easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body) {
    api.easy_setopt(c, CURLOPT_POSTFIELDS, req.body->data());
    api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
  } else if (req.method != "GET" && req.method != "HEAD") {
    // An empty body, sent with "Content-Length: 0" and no Content-Type.
    api.easy_setopt(c, CURLOPT_POSTFIELDS, "");
    api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }

  std::unique_ptr<curl_slist, SlistDeleter> headers(nullptr, SlistDeleter{&api});
  bool setContentType = false;
  for (const auto& [k, v] : req.headers) {
    std::string line = k + ": " + v;
    headers.reset(api.slist_append(headers.release(), line.c_str()));
    if (asciiEqualFold(k, "content-type")) setContentType = true;
  }
  // libcurl adds a form Content-Type to any request with a body; ours carry their
  // own or none. "Expect: 100-continue" would only add a round trip.
  if (!setContentType) headers.reset(api.slist_append(headers.release(), "Content-Type:"));
  headers.reset(api.slist_append(headers.release(), "Expect:"));
  api.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc = api.easy_perform(c);
  if (!t.answered) {
    return fail(std::string("http: ") + api.easy_strerror(rc == CURLE_OK ? CURLE_GOT_NOTHING : rc));
  }
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.capped)) {
    resp.bodyError = t.sinkError ? *t.sinkError : Error(std::string("http: ") + api.easy_strerror(rc));
  }
  return resp;
}

Result<UrlParts> parseUrl(const std::string& url) {
  auto loaded = curlApi();
  if (!loaded) return fail(loaded.error());
  const CurlApi& api = **loaded;
  CURLU* u = api.url();
  if (!u) return fail("url: out of memory");
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> guard(u, api.url_cleanup);
  // Only what is written counts: no default scheme, no default port, nothing
  // percent-decoded or rewritten.
  CURLUcode rc = api.url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return fail(std::string("url: ") + api.url_strerror(rc));
  UrlParts p;
  auto get = [&](CURLUPart part, std::string& out, bool& present) {
    char* v = nullptr;
    present = api.url_get(u, part, &v, 0) == CURLUE_OK && v;
    if (present) out = v;
    api.free(v);
  };
  bool present = false, userPresent = false, passPresent = false;
  get(CURLUPART_SCHEME, p.scheme, present);
  get(CURLUPART_USER, p.user, userPresent);
  get(CURLUPART_PASSWORD, p.password, passPresent);
  get(CURLUPART_HOST, p.host, present);
  get(CURLUPART_PORT, p.port, present);
  get(CURLUPART_PATH, p.path, present);
  get(CURLUPART_QUERY, p.query, present);
  get(CURLUPART_FRAGMENT, p.fragment, present);
  p.hasUserInfo = userPresent || passPresent;
  p.scheme = asciiLower(p.scheme);
  // libcurl hands the port back renumbered ("0443" as "443"); callers that accept
  // only an exact port must see it as written.
  if (!p.port.empty()) {
    if (auto written = writtenPort(url); written && !written->empty()) p.port = *written;
  }
  return p;
}

}  // namespace sonwick
