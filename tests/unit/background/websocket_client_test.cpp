/*
 * Checks which setting turns off the host name check, and how serve_wakeups ends when the server
 * sends a final message, falls silent or closes. The connection tests run a real client against a
 * scripted server on its own thread. Each script first reads the token the client sends, then
 * plays its part. The server sits in an inner block whose end joins that thread, so the client
 * must close and the script must be able to return before the block ends.
 */
#include "background/websocket_client.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <thread>

#include "background/wakeup.h"
#include "support/test_util.h"

namespace tavo::background {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(WebsocketTrustTest, OnlyTheExactWordFalseSkipsTheHostNameCheck) {
  struct Case {
    std::optional<std::string> verify;
    bool check_host_name;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, true},
                                         {"True", true},
                                         {"False", false},
                                         {"false", true},
                                         {"FALSE", true},
                                         {"0", true},
                                         {"ture", true},
                                         {"", true}}) {
    test_support::TempDir root;
    std::string ini = "[DEFAULT]\ncert_store = system\n";
    // An absent setting writes no line at all, while the empty string writes the key with no
    // value; both must keep the check on.
    if (c.verify) ini += "verify = " + *c.verify + "\n";
    test_support::write_file(root / "https_config.ini", ini);
    EXPECT_EQ(read_websocket_trust(root.path()).check_host_name, c.check_host_name)
        << c.verify.value_or("(absent)");
  }
}

// A one-connection websocket server on loopback (plain TCP: the TLS layer is the library's).
class LoopbackServer {
 public:
  // `script` runs on the accepted websocket after the handshake.
  explicit LoopbackServer(std::function<void(websocket::stream<tcp::socket>&)> script)
      : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // The acceptor is already listening when the thread starts, so a client may connect before
    // accept() is reached. Exceptions are caught inside because one that leaves a thread function
    // terminates the process.
    thread_ = std::thread([this, script] {
      try {
        websocket::stream<tcp::socket> ws(acceptor_.accept());
        ws.accept();
        script(ws);
      } catch (const std::exception&) {
        // the client went away: the test looks at what the client saw
      }
    });
  }
  // Waits for the script to return. The thread uses the members above it, so they must not be
  // destroyed earlier.
  ~LoopbackServer() { thread_.join(); }
  std::string url() const {
    // The acceptor was bound to port 0, which lets the system choose a free port, so the real
    // number has to be read back here.
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + kWakeupPath;
  }

 private:
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

std::string read_text(websocket::stream<tcp::socket>& ws) {
  beast::flat_buffer buffer;
  ws.read(buffer);
  return beast::buffers_to_string(buffer.data());
}

TEST(WakeupConnectionTest, TokenFirstThenEveryWakeUpUntilJsonDataEndsTheConnection) {
  std::string token_seen;
  int wakes = 0;
  Status ended;
  {
    LoopbackServer server([&](websocket::stream<tcp::socket>& ws) {
      token_seen = read_text(ws);
      for (const char* text : {"instantWakeup", "InstantWakeup", "instantWakeup", "hello",
                               " instantWakeup", "instantWakeup", "jsonData:"}) {
        ws.write(asio::buffer(std::string(text)));
      }
      beast::flat_buffer rest;
      beast::error_code ec;
      // The error_code overload keeps the client's departure from throwing. Waiting here also
      // holds the connection open until the client has handled the queued frames.
      ws.read(rest, ec);  // until the client goes
    });
    WebsocketClient client(WebsocketTrust{});
    Status connected = client.connect(server.url());
    EXPECT_TRUE(connected.ok()) << connected.message();
    ended = serve_wakeups(
        client, "the-token", [&] { ++wakes; }, ListenOptions{});
    client.close();
  }
  EXPECT_TRUE(ended.ok()) << ended.message();
  // Safe to read without a lock, as the server thread that wrote it was joined at the end of the
  // block.
  EXPECT_EQ(token_seen, "the-token");
  EXPECT_EQ(wakes, 4);  // three instantWakeup frames and the jsonData one
}

TEST(WakeupConnectionTest, AServerThatStopsAnsweringIsDroppedAfterTheReadDeadline) {
  Status ended;
  // Declared outside the block so that it outlives the server thread waiting on it.
  std::promise<void> client_gone;
  {
    LoopbackServer server([&](websocket::stream<tcp::socket>& ws) {
      read_text(ws);
      // From here on the server reads nothing, so the client's pings go unanswered.
      client_gone.get_future().wait();
    });
    WebsocketClient client(WebsocketTrust{});
    Status connected = client.connect(server.url());
    EXPECT_TRUE(connected.ok()) << connected.message();
    // The intervals are shortened to keep the test quick; the deadline still leaves room for
    // several pings to go unanswered.
    ended = serve_wakeups(
        client, "the-token", [] {},
        ListenOptions{.ping_interval = Millis(50), .read_deadline = Millis(300)});
    client.close();
    // Releases the script. It must come before the end of the block, where the server's destructor
    // would otherwise wait forever for its thread.
    client_gone.set_value();
  }
  EXPECT_FALSE(ended.ok());
  EXPECT_NE(ended.message().find("stopped answering"), std::string::npos) << ended.message();
}

TEST(WakeupConnectionTest, AServerThatClosesAndResetsTheConnectionClosedIt) {
  Status ended;
  {
    LoopbackServer server([&](websocket::stream<tcp::socket>& ws) {
      read_text(ws);
      // A close frame (normal closure), then a reset instead of waiting for the client's end of
      // the closing handshake.
      const unsigned char close_frame[] = {0x88, 0x02, 0x03, 0xe8};
      // Written to the TCP socket beneath the websocket stream, so that the stream does not carry
      // out a closing handshake of its own.
      asio::write(ws.next_layer(), asio::buffer(close_frame));
      // Gives the client time to receive the close frame before the reset, which could otherwise
      // discard it unread.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      // Lingering with a timeout of zero makes close() reset the connection instead of shutting it
      // down in order.
      ws.next_layer().set_option(asio::socket_base::linger(true, 0));
      ws.next_layer().close();
    });
    WebsocketClient client(WebsocketTrust{});
    Status connected = client.connect(server.url());
    EXPECT_TRUE(connected.ok()) << connected.message();
    ended = serve_wakeups(
        client, "the-token", [] {}, ListenOptions{});
    client.close();
  }
  EXPECT_FALSE(ended.ok());
  // The close frame decides the message: the reset that follows must not turn it into a plain read
  // error.
  EXPECT_EQ(ended.message(), "the websocket server closed the connection");
}

}  // namespace
}  // namespace tavo::background
