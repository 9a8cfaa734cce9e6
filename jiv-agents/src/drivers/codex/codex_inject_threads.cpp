// The app-server's short questions: the probe, the server info, and the thread
// listing, read and resume probe messages with their readers.
#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "drivers/codex/codex_inject.h"

namespace jiv::codex_inject {

namespace {

// The null second argument means the caller learns only that the text did not parse, not why.
std::optional<Json> parsed(std::string_view text) { return json_text::parse(text, nullptr); }

// Gives nullopt for text that is not JSON, a missing member or a value that is not a string. An
// empty string is returned as a value, and an error member beside the result is not looked at.
std::optional<std::string> string_at(std::string_view reply, std::initializer_list<const char*> path) {
  auto doc = parsed(reply);
  if (!doc) return std::nullopt;
  const Json* v = member_path(*doc, path);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

Result<void, ReviewStartError> codex_initialize_handshake(const std::filesystem::path& socket) {
  // The initialize exchange is part of connecting, so a connection in hand already proves the
  // handshake. It goes out of scope on return, as only the outcome is wanted.
  auto conn = connect_app_server(socket);
  if (!conn) return Err(conn.error());
  return {};
}

bool probe_codex_app_server(const std::filesystem::path& socket) {
  // connect_app_server is itself bounded by the same 10 seconds.
  return codex_initialize_handshake(socket).has_value();
}

std::optional<Json> initialize_server_info_inner(const std::filesystem::path& socket) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace websocket = boost::beast::websocket;
  // Its own shorter sequence: no initialized notification, and the reply's
  // error is not looked at. Blocking reads under a socket time-out keep it
  // within the connect limit.
  asio::io_context ioc;
  websocket::stream<asio::local::stream_protocol::socket> ws(ioc);
  beast::error_code ec;
  asio::local::stream_protocol::endpoint ep;
  // The endpoint constructor throws when the path is longer than a Unix socket address holds, so
  // this one step needs a catch while the later ones report through ec.
  try {
    ep = asio::local::stream_protocol::endpoint(socket.string());
  } catch (const boost::system::system_error&) {
    return std::nullopt;
  }
  ws.next_layer().connect(ep, ec);
  if (ec) return std::nullopt;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(kConnectLimit).count();
  struct timeval tv {
    static_cast<time_t>(secs), 0
  };
  ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // The message cap and the decorator must be set before the handshake: the decorator edits the
  // upgrade request, here removing its User-Agent field.
  ws.read_message_max(kMaxFrameBytes);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(boost::beast::http::field::user_agent); }));
  ws.handshake("localhost", "/rpc", ec);
  if (ec) return std::nullopt;
  ws.text(true);
  auto init = initialize_request_json();
  ws.write(asio::buffer(init.data(), init.size()), ec);
  if (ec) return std::nullopt;
  // Skipped messages count towards the limit too, so a server that keeps sending notifications
  // cannot hold the loop open forever.
  for (int seen = 0; seen < kMaxMessagesPerWait; ++seen) {
    // A buffer per pass, because a read appends to what the buffer already holds.
    beast::flat_buffer buf;
    ws.read(buf, ec);
    if (ec) return std::nullopt;
    if (!ws.got_text()) continue;
    auto doc = parsed(beast::buffers_to_string(buf.data()));
    // The object check comes first, since looking up a member is only meaningful on an object;
    // arrays and scalars are passed over like notifications.
    if (!doc || !doc->is_object()) continue;
    auto id = doc->find("id");
    // The id has to be the string "init", the one the request carries. The type is tested before
    // the string reference is taken, which would throw on a number.
    if (id == doc->end() || !id->is_string() || id->get_ref<const std::string&>() != "init") continue;
    // The first matching reply settles the answer, with or without the member. The value is
    // returned in whatever JSON type it has, so a plain string such as "codex 9" comes back as a
    // string.
    const Json* info = member_path(*doc, {"result", "serverInfo"});
    if (!info) return std::nullopt;
    return *info;
  }
  return std::nullopt;
}

std::string loaded_list_request_json(std::uint64_t id, const std::optional<std::string>& cursor) {
  Json params = Json::object();
  // A first page sends the cursor as an explicit null instead of leaving it out. Members are
  // written in insertion order, and the tests compare the whole text, so the order of these
  // assignments matters.
  params["cursor"] = cursor ? Json(*cursor) : Json(nullptr);
  params["limit"] = 100;
  return rpc_request_json(id, "thread/loaded/list", std::move(params));
}

std::string thread_read_request_json(std::uint64_t id, std::string_view thread_id) {
  Json params = Json::object();
  params["threadId"] = std::string(thread_id);
  params["includeTurns"] = false;
  return rpc_request_json(id, "thread/read", std::move(params));
}

std::string thread_resume_probe_json(std::uint64_t id, std::string_view thread_id) {
  Json params = Json::object();
  params["threadId"] = std::string(thread_id);
  // This flag has the opposite sense to includeTurns in the read request, so the value here is
  // true where that one is false.
  params["excludeTurns"] = true;
  return rpc_request_json(id, "thread/resume", std::move(params));
}

// Strict by design of its checks: one bad entry refuses the whole page, so a caller does not
// mistake a partial listing for a full one. Repeated ids are kept, and discover removes them.
Result<LoadedPage, std::string> parse_loaded_list_response(std::string_view reply) {
  const std::string refused = "rpc-error";
  auto doc = parsed(reply);
  // The mere presence of an error member refuses the reply, even when it is null, unlike the
  // initialize exchange, which accepts a null error.
  if (!doc || !doc->is_object() || doc->contains("error")) return Err(refused);
  auto result = doc->find("result");
  if (result == doc->end() || !result->is_object()) return Err(refused);
  auto data = result->find("data");
  if (data == result->end() || !data->is_array()) return Err(refused);
  LoadedPage page;
  for (const auto& e : *data) {
    if (!e.is_string() || e.get_ref<const std::string&>().empty()) return Err(refused);
    page.ids.push_back(e.get<std::string>());
  }
  // A missing, null or empty cursor all leave next_cursor unset, which marks the last page. A
  // cursor of another type is refused.
  if (auto next = result->find("nextCursor"); next != result->end() && !next->is_null()) {
    if (!next->is_string()) return Err(refused);
    if (!next->get_ref<const std::string&>().empty()) page.next_cursor = next->get<std::string>();
  }
  return page;
}

std::optional<std::string> parse_thread_read_cwd(std::string_view reply) {
  return string_at(reply, {"result", "thread", "cwd"});
}

std::optional<std::string> parse_thread_read_status(std::string_view reply) {
  return string_at(reply, {"result", "thread", "status", "type"});
}

}  // namespace jiv::codex_inject
