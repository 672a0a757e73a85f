#include <httpclient/client.h>
#include <httpclient/form.h>

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace httpclient {

namespace {

// libcurl's global set-up is not safe to race with the first handles; do it once.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owning the handle and the header list through these deleters lets Do return early at any point
// without leaking them.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

// tolower is undefined for negative values other than EOF, hence the casts to unsigned char.
bool Iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The explicit length 3 matters: a view built from the bare literal would stop at its NUL and
// search only for CR and LF.
bool HasLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// What the callbacks fill during one transfer.
struct Transfer {
  std::size_t maxBody = 0;
  bool tooLarge = false;
  Response response;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // The limit is tested before appending, so the stored body never exceeds maxBody. With a limit
  // of 10 and 8 bytes held, a chunk of 2 is accepted and a chunk of 3 stops the transfer.
  if (t->response.body.size() + n > t->maxBody) {
    t->tooLarge = true;
    return 0;  // libcurl aborts the transfer
  }
  t->response.body.append(data, n);
  return n;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  // A new status line (after 1xx replies) starts the headers of the next reply.
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();
    return n;
  }
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                                     std::string(Trim(line.substr(colon + 1))));
  }
  // Lines without a colon, such as the blank one that ends the headers, are dropped but still
  // reported as consumed; any other count would make libcurl abort.
  return n;
}

}  // namespace

std::string_view Response::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (Iequals(n, name)) return v;
  }
  return {};
}

// The original client is left unchanged. An empty token gives a copy that sends no Authorization
// header from bearer_.
Client Client::WithBearerToken(std::string token) const {
  Client copy = *this;
  copy.bearer_ = std::move(token);
  return copy;
}

errors::Result<Response> Client::Get(std::string_view url) const {
  return Do(Request{.method = "GET", .url = std::string(url)});
}

errors::Result<Response> Client::PostForm(std::string_view url, const std::vector<Field>& fields) const {
  return Do(Request{.method = "POST",
                    .url = std::string(url),
                    .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                    .body = EncodeForm(fields)});
}

errors::Result<Response> Client::Do(const Request& request) const {
  if (request.url.empty() || HasLineBreakOrNul(request.url) || request.method.empty() ||
      HasLineBreakOrNul(request.method) || HasLineBreakOrNul(bearer_)) {
    return errors::Fail(ErrBadRequest);
  }
  GlobalInit();
  Easy easy(curl_easy_init());
  if (!easy) return errors::Fail(errors::Error::New("http client: cannot create a transfer"));
  CURL* h = easy.get();

  // Header list: ours, then the bearer token; "Expect:" keeps libcurl from waiting for a
  // 100-continue that some servers never send.
  List headers;
  auto append = [&headers](const std::string& line) -> bool {
    // The head of the list stays the same after the first node.
    curl_slist* head = curl_slist_append(headers.get(), line.c_str());
    if (head == nullptr) return false;
    if (!headers) headers.reset(head);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || HasLineBreakOrNul(name) || HasLineBreakOrNul(value) || name.find(':') != std::string::npos) {
      return errors::Fail(ErrBadRequest);
    }
    std::string line = name;
    line += value.empty() ? ";" : ": ";
    line += value;
    if (!append(line)) {
      return errors::Fail(errors::Error::New("http client: out of memory"));
    }
  }
  if (!bearer_.empty() && !append("Authorization: Bearer " + bearer_)) {
    return errors::Fail(errors::Error::New("http client: out of memory"));
  }
  if (!append("Expect:")) return errors::Fail(errors::Error::New("http client: out of memory"));

  Transfer transfer;
  transfer.maxBody = options_.maxBody;
  char errorText[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Timeouts without SIGALRM: the process has many threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The trusted roots: the system's, or those that SSL_CERT_FILE / SSL_CERT_DIR name, as for the
  // SMTP client (libcurl itself reads neither).
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(h, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl_easy_setopt(h, CURLOPT_CAPATH, dir);
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  const CURLcode code = curl_easy_perform(h);
  if (transfer.tooLarge) return errors::Fail(ErrBodyTooLarge);
  if (code != CURLE_OK) {
    const std::string detail = errorText[0] != '\0' ? std::string(Trim(errorText)) : curl_easy_strerror(code);
    return errors::Fail(errors::Error::New(fmt::format("http client: {}", detail)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  return std::move(transfer.response);
}

}  // namespace httpclient
