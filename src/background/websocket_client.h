// A websocket client over TLS (or, where a deployment allows it, plain TCP) with the agent's
// trust settings, for the wake-up connection and the connection test.
//
//   auto ws = get_websocket_object(agent_root);
//   if (auto s = ws->connect("wss://host:443/path"); !s.ok()) ...;
//   ws->send_text(token);
//   ws->listen({.ping_interval = 60s, .read_deadline = 120s},
//              [](const std::string& text) { return true; });  // false ends the listening
//
// One thread drives a client. Reads, pings and the read deadline all run on the client's own
// io_context while `listen` runs, so a ping goes out while a read is pending without a second
// thread touching the stream.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/result.h"

namespace tavo::background {

// The TLS options of a websocket, from the HTTPS settings store.
struct WebsocketTrust {
  std::string cert_store = "system";            // "system" or the shipped CA bundle's name
  std::optional<std::filesystem::path> ca_file;  // trusted roots; absent: the system store
  bool check_host_name = true;
};

// `cert_store` absent or empty means the system store; `verify` must read exactly "False" to
// skip the host-name check (the chain is checked whatever it says).
WebsocketTrust read_websocket_trust(const std::filesystem::path& agent_root);

struct ListenOptions {
  Millis ping_interval{std::chrono::seconds(60)};
  // A connection with no frame (data, ping or pong) for this long counts as dead.
  Millis read_deadline{std::chrono::seconds(125)};
};

class WebsocketClient {
 public:
  explicit WebsocketClient(WebsocketTrust trust);
  ~WebsocketClient();
  WebsocketClient(const WebsocketClient&) = delete;
  WebsocketClient& operator=(const WebsocketClient&) = delete;

  const WebsocketTrust& trust() const { return trust_; }

  // "wss://host[:port]/path" or "ws://host[:port]/path": TCP, TLS and the websocket
  // handshake, each bounded in time.
  Status connect(const std::string& url);
  Status send_text(const std::string& text);
  // Reads frames until `on_text` returns false (ok) or the connection fails, closes or stays
  // silent past the read deadline (an error). Binary frames are handed over as text.
  Status listen(const ListenOptions& options, const std::function<bool(const std::string&)>& on_text);
  // Ends the connection (best effort).
  void close();

 private:
  struct Impl;
  WebsocketTrust trust_;
  std::unique_ptr<Impl> impl_;
};

// An unconnected client whose TLS options come from the HTTPS settings store.
std::unique_ptr<WebsocketClient> get_websocket_object(const std::filesystem::path& agent_root);

}  // namespace tavo::background
