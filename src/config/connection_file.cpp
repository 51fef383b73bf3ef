/*
 * Turns the connection file in the agent's root into a server address and credentials.
 * get_config_with_key picks the file, parses it as ini text or else as Base32 of zlib-packed ini
 * text, and has read_server_values decrypt the user name and password. They are handed out only
 * after values_are_trustworthy accepts them. A file that cannot be read gives an empty config,
 * while one that fails those checks goes to report_rejection, which calls the installed handler or
 * ends the process. check_config applies the same checks to a document already parsed, without
 * that last step.
 */
#include "config/connection_file.h"

#include <openssl/evp.h>
#include <spdlog/spdlog.h>
#include <zlib.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>

#include "common/encoding.h"
#include "config/deployment.h"
#include "config/file_permissions.h"
#include "config/server_host.h"

namespace tavo::config {

namespace {

// The order is the precedence: where "server.ini" and "TAVO_Agent_Config.ini" both exist, the
// latter is used.
constexpr std::array<std::string_view, 6> kConfigFileNames = {
    "TAVO_Agent_Config.ini",     "tavo_agent_config.ini",     "server.ini",
    "TAVO_Agent_Config.ini.txt", "tavo_agent_config.ini.txt", "server.ini.txt"};
constexpr std::string_view kServerSection = "Server";
constexpr std::string_view kUnknown = "unknown";

std::mutex& handler_mutex() {
  static std::mutex mu;
  return mu;
}

// Hold handler_mutex() for as long as the returned reference is in use.
RejectionHandler& rejection_handler() {
  static RejectionHandler handler;
  return handler;
}

void report_rejection(int status) {
  RejectionHandler handler;
  {
    std::lock_guard lock(handler_mutex());
    // Copied so that the lock is free during the call; a handler that installs another one would
    // otherwise deadlock.
    handler = rejection_handler();
  }
  if (handler) {
    handler(status);
    return;
  }
  // The reason for the rejection was logged just before, and flushing gets it out of the loggers'
  // buffers before the process ends.
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
  std::exit(status);
}

StatusOr<std::string> inflate_capped(std::string_view data, size_t max_bytes) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return Status::Error("zlib init failed");
  // Created only once inflateInit has succeeded; from here on inflateEnd runs on every return.
  std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&stream, &inflateEnd);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  std::array<char, 16384> chunk{};
  int rc = Z_OK;
  // Each round unpacks up to 16384 bytes. When the input ends too early, inflate returns
  // Z_BUF_ERROR, which leaves the loop and is refused below, because only Z_STREAM_END marks a
  // complete stream.
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
    stream.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&stream, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(chunk.data(), chunk.size() - stream.avail_out);
    // Checked after each chunk, so a small input that unpacks to a huge text never adds more than
    // one chunk beyond max_bytes.
    if (out.size() > max_bytes) {
      return Status::Error(fmt::format("unpacked content is larger than {} bytes", max_bytes));
    }
  }
  if (rc != Z_STREAM_END) return Status::Error("incomplete or damaged zlib data");
  return out;
}

struct ServerValues {
  std::string api_server, ws_server, domain, checksum;
  std::string username, password;
  std::optional<std::string> key;
};

StatusOr<ServerValues> read_server_values(const IniDocument& doc) {
  if (!doc.has_section(kServerSection)) return Status::Error("no section 'Server'");
  // A missing option reads as "unknown". For the checksum that can never equal a SHA-256 hex text,
  // so a file without one is refused later.
  auto value = [&](std::string_view option) {
    return doc.get(kServerSection, option).value_or(std::string(kUnknown));
  };
  ServerValues v;
  v.api_server = value("api_server");
  v.ws_server = value("ws_server");
  v.domain = value("domain");
  v.checksum = value("checksum");
  // Stays without a value when missing, instead of "unknown", so that check_config can ask for a
  // new file.
  v.key = doc.get(kServerSection, "key");
  auto username = decrypt_python_agent_init(value("init1e"));
  if (!username.ok()) return Status::Error("init1e: " + username.message());
  auto password = decrypt_python_agent_init(value("init2e"));
  if (!password.ok()) return Status::Error("init2e: " + password.message());
  v.username = std::move(*username);
  v.password = std::move(*password);
  return v;
}

// The checks that guard the credentials; each failure is logged with its reason.
bool values_are_trustworthy(const ServerValues& v) {
  // The hash is taken over the domain and the decrypted user name and password, in this order:
  // "example.com", "u" and "p" are hashed as "example.comup".
  std::string calculated = sha256_hex(v.domain + v.username + v.password);
  if (!iequals(calculated, v.checksum)) {
    spdlog::error("checksum missmatch {} {}", v.checksum, calculated);
    return false;
  }
  // The checksum covers the domain but neither host name, so both hosts are held to that domain
  // here.
  if (!host_in_domain(v.api_server, v.domain) || !host_in_domain(v.ws_server, v.domain)) {
    spdlog::error("api server {} and ws server {} must be on the right domain {}", v.api_server,
                  v.ws_server, v.domain);
    return false;
  }
  return true;
}

}  // namespace

// Returns the bare name, which callers join to `agent_root` again. A lookup that fails with an
// error counts as a missing file.
std::optional<std::string> get_config_filename(const std::filesystem::path& agent_root) {
  for (auto name : kConfigFileNames) {
    std::error_code ec;
    if (std::filesystem::exists(agent_root / name, ec)) return std::string(name);
  }
  return std::nullopt;
}

bool has_config_file(const std::filesystem::path& agent_root) {
  return get_config_filename(agent_root).has_value();
}

ConnectionConfigWithKey get_config_with_key(const std::filesystem::path& agent_root) {
  auto name = get_config_filename(agent_root);
  if (!name) {
    spdlog::error("could not find a config file");
    return {};
  }
  // Both decide where the credentials go: the servers, and the key that opens them.
  warn_if_writable_by_others(agent_root / *name);
  warn_if_writable_by_others(agent_root / kDeploymentFile);
  auto content = read_small_file(agent_root / *name, kMaxConnectionFileBytes);
  if (!content.ok()) {
    spdlog::error("{}", content.message());
    spdlog::error("could not read configfile {}", *name);
    return {};
  }
  auto doc = IniDocument::parse(*content, IniDocument::kKeepCase);
  if (!doc.ok()) {
    // Tried only when the text does not parse as ini, so the message logged below is the decoder's
    // and not the ini parser's.
    doc = decode_config_file_content_base64(*content);
    if (!doc.ok()) {
      spdlog::info("could not decode configfile {} got {}", *name, doc.message());
      spdlog::error("could not read configfile {}", *name);
      return {};
    }
  }
  auto values = read_server_values(*doc);
  if (!values.ok()) {
    spdlog::error("could not read config {}", values.message());
    return {};
  }
  if (!values_are_trustworthy(*values)) {
    // Comes back only when a handler is installed. The caller then gets a config without
    // credentials, marked as rejected to set it apart from an unreadable file.
    report_rejection(kConnectionFileExitStatus);
    ConnectionConfigWithKey rejected;
    rejected.rejected = true;
    return rejected;
  }
  ConnectionConfigWithKey config;
  config.server_host = "https://" + values->api_server;
  config.username = std::move(values->username);
  config.password = std::move(values->password);
  config.ws_server = std::move(values->ws_server);
  config.domain = std::move(values->domain);
  // May be absent: a missing join key does not stop the agent from getting its config here, while
  // check_config refuses it.
  config.join_key = std::move(values->key);
  return config;
}

ConnectionConfig get_config(const std::filesystem::path& agent_root) {
  return get_config_with_key(agent_root);
}

bool check_config(const IniDocument& doc) {
  auto values = read_server_values(doc);
  if (!values.ok()) {
    spdlog::error("could not check config {}", values.message());
    return false;
  }
  if (!values_are_trustworthy(*values)) return false;
  if (!values->key || values->key->empty()) {
    spdlog::error(
        "Join key is missing in config. Please download the config file again from the TAVO "
        "Portal.");
    return false;
  }
  return true;
}

StatusOr<IniDocument> decode_config_file_content_base64(std::string_view content) {
  std::string filtered;
  // Upper-casing comes first so that lower-case letters survive the filter, which drops line
  // breaks, spaces and other characters outside the Base32 alphabet: "mzxw 6===" becomes
  // "MZXW6===".
  for (char c : to_upper(content)) {
    if ((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7') || c == '=') filtered.push_back(c);
  }
  auto packed = base32_decode(filtered);
  if (!packed) return Status::Error("content is not Base32");
  auto text = inflate_capped(*packed, kMaxConnectionFileBytes);
  if (!text.ok()) return text.status();
  if (!is_valid_utf8(*text)) return Status::Error("unpacked content is not UTF-8 text");
  return IniDocument::parse(*text, IniDocument::kKeepCase);
}

StatusOr<std::string> decrypt_python_agent_init(std::string_view value) {
  return decrypt_python_agent_init(value, deployment().connection_file_aes_key);
}

StatusOr<std::string> decrypt_python_agent_init(std::string_view value,
                                                std::string_view base64_key) {
  auto key = base64_decode(base64_key);
  // AES-128 takes a key of exactly 16 bytes, and OpenSSL reads that many from the pointer without
  // knowing the text's size.
  if (!key || key->size() != 16) {
    return Status::Error("the deployment AES key is not the Base64 text of 16 bytes");
  }
  auto cipher = base64_decode(value);
  if (!cipher) return Status::Error("value is not Base64");
  if (cipher->empty() || cipher->size() % 16 != 0) {
    return Status::Error("value is not a whole number of AES blocks");
  }
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  auto bytes = [](const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
  };
  // The padding makes the encrypted value longer than its text, so a buffer of the same size is
  // enough. A text of 20 bytes arrives as 32: the update step writes 16, the final step checks the
  // padding and writes the other 4, and the resize below cuts the buffer to 20.
  std::string plain(cipher->size(), '\0');
  int len = 0, final_len = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, bytes(*key), nullptr) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                        bytes(*cipher), static_cast<int>(cipher->size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len,
                          &final_len) != 1) {
    return Status::Error("cannot decrypt value (wrong key or damaged value)");
  }
  plain.resize(static_cast<size_t>(len + final_len));
  // A wrong key can by chance leave valid padding, so bytes that are not text are refused here as
  // well.
  if (!is_valid_utf8(plain)) return Status::Error("decrypted value is not UTF-8 text");
  return plain;
}

// Install the handler before the config is read. An empty one brings back the default of flushing
// the logs and exiting.
void set_connection_file_rejection_handler(RejectionHandler handler) {
  std::lock_guard lock(handler_mutex());
  rejection_handler() = std::move(handler);
}

}  // namespace tavo::config
