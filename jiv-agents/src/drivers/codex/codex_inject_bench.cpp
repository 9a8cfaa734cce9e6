// One request's round trip through the app-server client (send, pick the reply
// out by id, parse it) beside the same exchange written directly on the
// WebSocket library, against the same stand-in server, on one open connection each.
#include <cstdlib>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "base/testkit/bench_util.h"
#include "drivers/codex/codex_inject.h"
#include "fakes/codex_app_server.h"

int main() {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  using namespace jiv::bench;
  const std::string dir = scratch_dir() + "/codex_inject_bench";
  std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str());
  const std::string sock = dir + "/control.sock";
  jiv::fakes::FakeAppServer server(sock);
  // A turn-sized exchange: a notification before the reply, as a turn start has.
  server.set_script([](const std::string&, const std::string& method, const std::string& id) {
    using jiv::fakes::AppFrame;
    if (method == "initialize") return std::vector<AppFrame>{AppFrame::of(R"({"id":"init","result":{}})")};
    if (method == "initialized") return std::vector<AppFrame>{};
    return std::vector<AppFrame>{AppFrame::of(R"({"method":"turn/started","params":{"turn":{"id":"t1"}}})"),
                                 AppFrame::of("{\"id\":" + id + ",\"result\":{\"turn\":{\"id\":\"t1\"}}}")};
  });
  const std::string request =
      R"({"id":5,"method":"turn/start","params":{"threadId":"th","input":[{"type":"text","text":"hello"}]}})";

  auto conn = jiv::codex_inject::connect_app_server(sock);
  if (!conn) return 1;
  auto client = time_calls(
      [&] {
        if (!jiv::codex_inject::round_trip(*conn, request, 5)) std::exit(1);
      },
      2000);

  asio::io_context ioc;
  websocket::stream<asio::local::stream_protocol::socket> ws(ioc);
  ws.next_layer().connect(asio::local::stream_protocol::endpoint(sock));
  ws.handshake("localhost", "/rpc");
  ws.text(true);
  ws.write(asio::buffer(std::string(jiv::codex_inject::initialize_request_json())));
  boost::beast::flat_buffer buf;
  ws.read(buf);
  buf.clear();
  auto raw = time_calls(
      [&] {
        ws.write(asio::buffer(request));
        for (int i = 0; i < 2; ++i) {
          ws.read(buf);
          buf.clear();
        }
      },
      2000);
  report("codex app-server round trip through the client vs the raw WebSocket exchange", client, raw);
  return 0;
}
