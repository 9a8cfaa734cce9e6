#pragma once
// The web bridge: one long-running `jiv` process that shows one mux session to
// browsers. Later commands find it through its state file beside the session
// socket; every page, data route and the WebSocket demand its URL token.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "web/attention_api/query_string.h"

namespace jiv::web {

namespace fs = std::filesystem;
using Json = json_text::Json;

/// The parsed `jiv mux serve --web` options.
struct WebArgs {
  std::string session = "main";
  std::string bind = "127.0.0.1";
  std::uint16_t port = 8722;
  std::uint16_t attention_port = 8724;
  bool stop = false;
  bool status = false;
  bool attention_api = false;
};

struct AppState;
/// Adds the routes of the areas built on the bridge (the backlog board) to a
/// bridge about to serve.
using RouteInstaller = std::function<void(AppState&)>;

/// Runs the mode the options select (status, else stop, else start); the exit code.
int serve(const WebArgs& args, const RouteInstaller& install = {});

/// The bridge's body once started: attach, bind, banner, state file, serve. 0 or 1.
int run(const WebArgs& args, const fs::path& socket, const RouteInstaller& install = {});

/// "web-{stem}.json" beside the session socket; none when the socket has no parent.
std::optional<fs::path> web_state_path(const fs::path& socket);

/// The state file's JSON, or none when it cannot be read or is not JSON.
std::optional<Json> read_state_record(const fs::path& path);

/// True when the record's process is still the bridge that wrote it.
bool recorded_pid_is_live(const Json& record);

/// (mux session name, record) of every live state file in `dir`, by path.
std::vector<std::pair<std::string, Json>> live_bridge_records(const fs::path& dir);

/// Says on stderr who holds `port` according to the state files beside `socket`.
void port_holder_note(const fs::path& socket, std::uint16_t port);

/// True when a TCP connect to the first address of host:port succeeds within 300 ms.
bool tcp_answers(const std::string& host, std::uint16_t port);

/// True when a Host-style text names the loopback.
bool names_loopback(std::string_view text);

/// Prints the link to one pane of the session's running bridge; true on failure.
bool print_pane_url(std::string_view label, const std::string& session, std::uint64_t pane_id);

/// 64 lowercase hex digits from 32 bytes of the kernel's random source.
std::optional<std::string> mint_token();

/// True when `given` equals `token` over its whole length, compared without
/// stopping at the first difference. Every route and the WebSocket use it.
bool token_matches(const std::optional<std::string>& given, std::string_view token);

/// The owner of a written state file: releasing it removes the file only while
/// the file still names this process.
class WebStateFile {
 public:
  static std::optional<WebStateFile> write(const fs::path& socket, const std::string& bind, std::uint16_t port,
                                           const std::string& token);
  /// The compact record this process writes.
  static std::string record_text(const std::string& bind, std::uint16_t port, const std::string& token);
  WebStateFile(WebStateFile&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  WebStateFile& operator=(WebStateFile&&) = delete;
  WebStateFile(const WebStateFile&) = delete;
  ~WebStateFile();
  const fs::path& path() const { return path_; }

 private:
  explicit WebStateFile(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

/// The navigation pages in their fixed order.
enum class NavPage { live, backlog, rundown, fleet };

/// The navigation bar's HTML for the current page.
std::string nav_fragment(NavPage current);

/// `html` with the navigation bar right after its body tag, else in front.
std::string with_nav(std::string_view html, NavPage current);

/// `fleet.html` placed under the state root.
fs::path fleet_html_path();

/// An HTTP answer as the router hands it back.
struct Response {
  unsigned status = 200;
  std::string content_type;
  std::string body;
  bool no_store = false;
};

/// A rendered page file behind the token guard.
Response private_page_response(const fs::path& page, std::string_view hint, const std::optional<std::string>& t,
                               std::string_view token, NavPage current);


/// Nothing when a backlog write may proceed, else the 403 refusal.
std::optional<Response> write_guard(const std::optional<std::string>& host, const std::optional<std::string>& origin,
                                    bool writable);

/// The decoded `t` of a query string; an error text when `t` repeats or the encoding is malformed.
struct WsQuery {
  std::optional<std::string> t;
};
std::optional<WsQuery> decode_query(std::string_view query, std::string* error = nullptr);

/// The query string as its decoded key and value pairs in order, repeats kept;
/// none, with the reason in `error`, when the encoding is malformed.
using QueryPairs = attention_api::QueryPairs;
std::optional<QueryPairs> decode_pairs(std::string_view query, std::string* error = nullptr);

}  // namespace jiv::web
