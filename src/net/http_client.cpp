#include "net/http_client.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <deque>
#include <mutex>

#include "common/encoding.h"
#include "config/config_store.h"
#include "config/deployment.h"
#include "net/curl_failure.h"
#include "net/curl_sockets.h"
#include "net/curl_trust.h"
#include "net/reply_verification.h"
#include "platform/this_process.h"

namespace tavo::net {

namespace fs = std::filesystem;

void HttpHeaders::add(std::string_view name, std::string_view value) {
  std::string key = to_lower(name);
  auto [it, inserted] = headers_.try_emplace(key, value);
  if (!inserted) it->second.append(", ").append(value);
}

const std::string* HttpHeaders::find(std::string_view name) const {
  auto it = headers_.find(to_lower(name));
  return it == headers_.end() ? nullptr : &it->second;
}

std::string body_excerpt(std::string_view body, std::size_t limit) {
  if (body.size() <= limit) return std::string(body);
  std::size_t cut = limit;
  // Back to the start of a UTF-8 sequence (continuation bytes are 10xxxxxx).
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xc0) == 0x80; ++i) {
    --cut;
  }
  return fmt::format("{} ... ({} of {} bytes)", body.substr(0, cut), cut, body.size());
}

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

namespace {

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// The API client tells the server's trust problems from other connection failures only by the
// certificate capture that follows, so TLS and cut-short replies count as connection failures.
HttpErrorKind classify(CURLcode code) {
  switch (classify_curl_failure(code)) {
    case CurlFailure::kTimeout:
      return HttpErrorKind::kTimeout;
    case CurlFailure::kTls:
    case CurlFailure::kIncomplete:
    case CurlFailure::kConnection:
      return HttpErrorKind::kConnection;
    case CurlFailure::kBadArgument:
      return HttpErrorKind::kBadArgument;
    case CurlFailure::kOther:
      break;
  }
  return HttpErrorKind::kOther;
}

bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos || text.find('\0') != text.npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool is_https(std::string_view url) {
  return url.size() >= 8 && iequals(url.substr(0, 8), "https://");
}

HttpResult failure(HttpErrorKind kind, std::string message) {
  HttpResult result;
  result.error_kind = kind;
  result.error = std::move(message);
  return result;
}

struct Transfer {
  HttpResponse response;
  std::size_t max_body = kMaxReplyBodyBytes;
  bool body_too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t bytes = size * count;
  if (transfer->response.body.size() + bytes > transfer->max_body) {
    transfer->body_too_large = true;
    return 0;  // aborts the transfer
  }
  transfer->response.body.append(data, bytes);
  return bytes;
}

struct Upload {
  const BodySource* source = nullptr;
  std::uint64_t sent = 0;
  bool failed = false;
};

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  size_t capacity = static_cast<size_t>(
      std::min<std::uint64_t>(size * count, upload->source->size - upload->sent));
  if (capacity == 0) return 0;
  std::optional<size_t> got = upload->source->read(buffer, capacity);
  // A source that ends before its announced size would leave the server waiting for the rest.
  if (!got || *got == 0 || *got > capacity) {
    upload->failed = true;
    return CURL_READFUNC_ABORT;
  }
  upload->sent += *got;
  return *got;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t bytes = size * count;
  std::string_view line(data, bytes);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: the headers of a proxy's CONNECT answer or of an interim reply are
    // not the reply's own.
    transfer->response.headers = HttpHeaders();
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    transfer->response.headers.add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return bytes;
}

}  // namespace

void prepare_tls_for_forked_children() {
  // A forked child ends once its work is reported; freeing all of OpenSSL's tables in an exit
  // handler only delays the end its handler waits for. This runs first in the launcher, before
  // anything else loads OpenSSL, so the flag takes.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  global_init();
  SSL_CTX_free(SSL_CTX_new(TLS_client_method()));
}

void prepare_server_checks_for_forked_children(const fs::path& agent_root) {
  // The launcher has no log of its own: what the settings' reading would say, the service says
  // as well.
  auto logger = spdlog::default_logger();
  auto level = logger->level();
  logger->set_level(spdlog::level::off);
  config::load_deployment_settings(agent_root);
  SessionSettings session = get_configured_session(agent_root);
  logger->set_level(level);
  if (session.verify) trust_store_for(session);
  decode_server_keys_ahead(config::deployment().server_signing_keys);
}

// State shared by the requests of one client: caches, and the idle handles that keep their
// connections open for the next request.
struct CurlHttpClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  // A handle between requests. libcurl keeps a handle's open connections and TLS sessions
  // across curl_easy_reset, so taking the same handle again reuses them.
  struct Pooled {
    CurlSockets sockets;  // declared first: the handle's clean-up still reports closes here
    CurlPtr curl;
    std::string key;
  };
  std::mutex pool_mu;
  std::deque<std::unique_ptr<Pooled>> idle;  // the most recently used last
  int owner_pid = platform::current_process_id();

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->share_locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->share_locks[data].unlock();
  }

  // A handle for a request whose trust and route settings give `key`: an idle one with the same
  // key, so its connections (verified under exactly these settings) may serve the request, or
  // a new one. libcurl itself would match a connection to a request by host, port, proxy and
  // TLS options, but not by the CA store this client installs itself; the key adds that.
  std::unique_ptr<Pooled> take(const std::string& key) {
    {
      std::lock_guard lock(pool_mu);
      forget_inherited_connections();
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if ((*it)->key == key) {
          std::unique_ptr<Pooled> found = std::move(*it);
          idle.erase(std::next(it).base());
          return found;
        }
      }
    }
    auto fresh = std::make_unique<Pooled>();
    fresh->curl.reset(curl_easy_init());
    if (!fresh->curl) return nullptr;
    // Kept across curl_easy_reset, like the connections.
    if (share != nullptr) curl_easy_setopt(fresh->curl.get(), CURLOPT_SHARE, share);
    fresh->key = key;
    return fresh;
  }

  void give_back(std::unique_ptr<Pooled> handle) {
    std::unique_ptr<Pooled> evicted;  // closed after the lock is let go: closing talks TLS
    std::lock_guard lock(pool_mu);
    forget_inherited_connections();
    idle.push_back(std::move(handle));
    if (idle.size() > kMaxIdleHandles) {
      evicted = std::move(idle.front());
      idle.pop_front();
    }
  }

  // In a process forked from the owner, the idle handles' connections belong to the parent: a
  // request here must not interleave with the parent's on them, and a TLS close would end
  // them. The child closes only its own descriptors and leaves the handles' memory alone.
  void forget_inherited_connections() {
    int pid = platform::current_process_id();
    if (pid == owner_pid) return;
    for (auto& handle : idle) {
      handle->sockets.release_all();
      (void)handle->curl.release();
    }
    idle.clear();
    owner_pid = pid;
  }

  void close_idle() {
    std::deque<std::unique_ptr<Pooled>> closing;
    {
      std::lock_guard lock(pool_mu);
      forget_inherited_connections();
      closing.swap(idle);
    }
  }

  // Enough for the service's concurrent job handlers to find a warm handle most of the time,
  // without holding many idle connections open.
  static constexpr std::size_t kMaxIdleHandles = 4;
};

CurlHttpClient::CurlHttpClient(CurlHttpClientOptions options)
    : options_(options), shared_(std::make_unique<Shared>()) {
  global_init();
  if (options_.share_dns_cache) {
    shared_->share = curl_share_init();
    curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
}

CurlHttpClient::~CurlHttpClient() {
  shared_->close_idle();  // a handle still attached keeps the share from being freed
  if (shared_->share != nullptr) curl_share_cleanup(shared_->share);
}

HttpResult CurlHttpClient::send(const HttpRequest& request) {
  if (!is_token(request.method)) {
    return failure(HttpErrorKind::kBadArgument, "invalid HTTP method");
  }
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || has_line_break(value)) {
      return failure(HttpErrorKind::kBadArgument, fmt::format("invalid header {}", name));
    }
  }
  if (has_line_break(request.url)) return failure(HttpErrorKind::kBadArgument, "invalid URL");

  const SessionSettings& session = request.session;
  const bool https = is_https(request.url);
  // Only the settings decide about a proxy; an empty text also stops libcurl from taking one
  // from the environment.
  std::string proxy = session.https_proxy && https ? *session.https_proxy : "";
  std::string ca_file = session.ca_file ? session.ca_file->string() : "";
  TrustStore cached_store;  // this request's reference; the TLS context takes its own
  if (session.verify && options_.cache_ca_store && https) cached_store = trust_store_for(session);
  // Everything that decides whether a kept connection was verified the way this request must
  // be; a new version of the CA file is a new store, so it never meets connections of the old.
  std::string key =
      fmt::format("{}\n{}\n{}\n{}", session.verify, ca_file, cached_store.generation, proxy);

  auto pooled = shared_->take(key);
  if (!pooled) return failure(HttpErrorKind::kOther, "unable to create a curl handle");
  CURL* h = pooled->curl.get();
  // Whatever way this request ends, the handle goes back without pointers into this frame.
  struct GiveBack {
    Shared& shared;
    std::unique_ptr<Shared::Pooled>& pooled;
    ~GiveBack() {
      curl_easy_reset(pooled->curl.get());
      shared.give_back(std::move(pooled));
    }
  } give_back{*shared_, pooled};
  pooled->sockets.attach(h);
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  Transfer transfer;
  transfer.max_body = options_.max_reply_body_bytes;

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer.data());
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  if (request.method != "HEAD") {
    // A reply that announces a longer body is refused before any of it is read, instead of
    // being read up to the cap first (or until the time-out, on a slow link).
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.max_body));
  }

  long timeout_ms = static_cast<long>(std::max<std::int64_t>(1, request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, request.body_source ? 0L : timeout_ms);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, (timeout_ms + 999) / 1000));

  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());

  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, session.verify ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, session.verify ? 2L : 0L);
  verify_with(h, cached_store.store.get(), ca_file);

  SlistPtr headers;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      headers.release();
      headers.reset(next);
    }
  };
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    has_content_type |= iequals(name, "content-type");
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!has_content_type) append("Content-Type:");  // no made-up form content type
  append("Expect:");                               // no 100-continue round trip

  Upload upload;
  if (request.body_source) {
    upload.source = &*request.body_source;
    // A kept connection that the server closed meanwhile makes libcurl send the request again
    // on a new one, which a body read from a stream cannot do.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &upload);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body_source->size));
    // Larger blocks than the default 64 KiB keep a fast link busy with fewer calls.
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
    if (request.method != "POST") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  } else if (request.method == "GET" && !request.body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // libcurl reads the body during the transfer: it must outlive this block.
    const char* body = request.body ? request.body->data() : "";
    size_t body_size = request.body ? request.body->size() : 0;
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_size));
    if (request.method != "POST") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    if (upload.failed) {
      return failure(HttpErrorKind::kOther, fmt::format("request body ended after {} of {} bytes",
                                                        upload.sent, upload.source->size));
    }
    if (transfer.body_too_large || code == CURLE_FILESIZE_EXCEEDED) {
      return failure(HttpErrorKind::kOther,
                     fmt::format("reply body larger than {} bytes", transfer.max_body));
    }
    std::string detail = error_buffer[0] != '\0' ? error_buffer.data() : curl_easy_strerror(code);
    return failure(classify(code), fmt::format("{}: {}", curl_easy_strerror(code), detail));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  HttpResult result;
  result.response = std::move(transfer.response);
  return result;
}

std::shared_ptr<HttpTransport> default_http_transport() {
  // Never destroyed: a thread still in a request while the process ends must not find its
  // handle pool gone. The system closes the kept connections with the process.
  static auto* transport = new std::shared_ptr<HttpTransport>(std::make_shared<CurlHttpClient>());
  return *transport;
}

namespace {

struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

std::string name_entry(const X509_NAME* name, int nid) {
  int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return "None";
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) return "None";
  std::string text(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return text;
}

std::string one_line(const X509_NAME* name) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_ONELINE);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(std::max(0L, len)));
}

// The leaf certificate of a TLS handshake with every check off, as PEM text.
StatusOr<std::string> fetch_peer_certificate_pem(const std::string& host, int port) {
  global_init();
  CurlPtr curl(curl_easy_init());
  if (!curl) return Status::Error("unable to create a curl handle");
  CURL* h = curl.get();
  open_sockets_close_on_exec(h);
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  bool ipv6 = host.find(':') != std::string::npos && host.front() != '[';
  std::string url = fmt::format("https://{}:{}/", ipv6 ? "[" + host + "]" : host, port);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer.data());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 20L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(h, CURLOPT_CERTINFO, 1L);
  if (CURLcode code = curl_easy_perform(h); code != CURLE_OK) {
    return Status::Error(error_buffer[0] != '\0' ? error_buffer.data() : curl_easy_strerror(code));
  }
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CERTINFO, &info) != CURLE_OK || info == nullptr ||
      info->num_of_certs < 1) {
    return std::string();
  }
  for (curl_slist* item = info->certinfo[0]; item != nullptr; item = item->next) {
    std::string_view entry(item->data);
    if (entry.starts_with("Cert:")) return std::string(entry.substr(5));
  }
  return std::string();
}

}  // namespace

CertificateDump dump_server_certificate(const fs::path& agent_root, std::string_view url,
                                        int port) {
  CertificateDump dump;
  try {
    size_t start = url.find("://");
    start = start == std::string_view::npos ? 0 : start + 3;
    std::string host(url.substr(start, url.find('/', start) - start));
    // A port written in the URL is where the server listens; it also stays out of file names.
    if (size_t colon = host.rfind(':');
        colon != std::string::npos && host.find(':') == colon && colon + 1 < host.size() &&
        host.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
      port = std::stoi(host.substr(colon + 1));
      host.resize(colon);
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    auto pem = fetch_peer_certificate_pem(host, port);
    if (!pem.ok()) {
      dump.summary = fmt::format("Error retrieving certificate: {}", pem.message());
      spdlog::error("{}", dump.summary);
      return dump;
    }
    std::unique_ptr<BIO, BioDeleter> bio(
        BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
    std::unique_ptr<X509, X509Deleter> cert(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
      dump.summary = "Could not retrieve certificate.";
      spdlog::error("{}", dump.summary);
      return dump;
    }
    unsigned char* der_data = nullptr;
    int der_len = i2d_X509(cert.get(), &der_data);
    if (der_len < 0) throw std::runtime_error("unable to encode the certificate");
    std::string der(reinterpret_cast<char*>(der_data), static_cast<size_t>(der_len));
    OPENSSL_free(der_data);

    std::string file_host = host;
    std::replace(file_host.begin(), file_host.end(), '.', '_');
    std::replace(file_host.begin(), file_host.end(), ':', '_');
    std::replace(file_host.begin(), file_host.end(), '/', '_');
    fs::path log_dir = agent_root / "log";
    if (Status made = config::create_directory_if_not_exists(log_dir); !made.ok()) {
      throw std::runtime_error(made.message());
    }
    fs::path der_path = log_dir / ("extracted_" + file_host + ".crt");
    fs::path pem_path = log_dir / ("extracted_" + file_host + ".pem");
    for (auto [path, content] : {std::pair{der_path, der}, std::pair{pem_path, *pem}}) {
      if (Status written = config::write_file_atomically(path, content); !written.ok()) {
        throw std::runtime_error(written.message());
      }
    }
    spdlog::info("Server certificate of {}:\n{}", host, *pem);
    spdlog::info("Certificate written to {} and {}", der_path.string(), pem_path.string());

    const X509_NAME* subject = X509_get_subject_name(cert.get());
    const X509_NAME* issuer = X509_get_issuer_name(cert.get());
    spdlog::info("Certificate subject: {}", one_line(subject));
    spdlog::info("Certificate issuer: {}", one_line(issuer));
    dump.summary =
        fmt::format("Common Name: {}\nIssuer Organization Name: {}",
                    name_entry(subject, NID_commonName), name_entry(issuer, NID_organizationName));
    dump.der_path = der_path;
    dump.pem_path = pem_path;
    dump.pem_text = std::move(*pem);
  } catch (const std::exception& ex) {
    dump = CertificateDump{fmt::format("Error retrieving certificate: {}", ex.what())};
    spdlog::error("{}", dump.summary);
  }
  return dump;
}

}  // namespace tavo::net
