#pragma once
// The client side of the Codex app-server transport: JSON-RPC messages, one
// compact JSON object per WebSocket text message, over the app-server's Unix
// control socket in the Codex home. Every failure is a short kebab-case reason.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"

namespace jiv::codex_inject {

using Json = nlohmann::ordered_json;

/// The error of every short app-server operation: a fixed reason code, or the
/// message the app-server sent back.
struct ReviewStartError {
  enum class Kind { Reason, Server };
  Kind kind = Kind::Reason;
  std::string text;  ///< the code, or the server's message

  static ReviewStartError reason(std::string code) { return {Kind::Reason, std::move(code)}; }
  static ReviewStartError server(std::string message) { return {Kind::Server, std::move(message)}; }
  /// "io-error", or "server-error: " and the message.
  std::string message() const;
  /// `Reason("io-error")` / `Server("…")`, the text quoted.
  std::string debug() const;
  bool operator==(const ReviewStartError&) const = default;
};

/// How long opening and initializing a connection may take.
inline constexpr std::chrono::seconds kConnectLimit{10};
/// Messages one reply wait examines before it gives up.
inline constexpr int kMaxMessagesPerWait = 64;
/// The largest message accepted from the app-server.
inline constexpr std::size_t kMaxFrameBytes = 16u * 1024 * 1024;

/// The control socket: <Codex home>/app-server-control/app-server-control.sock,
/// the home being `CODEX_HOME` when set, UTF-8 and not empty, else `HOME` + "/.codex".
std::filesystem::path codex_app_server_socket_path();

/// One initialized WebSocket to the app-server. Used by one thread at a time;
/// dropping it closes the socket. Messages not yet read stay queued for the next wait.
class AppServerConn {
 public:
  AppServerConn(AppServerConn&&) noexcept;
  AppServerConn& operator=(AppServerConn&&) noexcept;
  ~AppServerConn();

  /// Sends one text message and flushes it.
  Result<void, std::error_code> send_text(std::string_view text);

  /// The next message within `limit` (none: wait as long as it takes).
  struct Message {
    enum class Kind { Text, Other, End, Error, OverCap, TimedOut };
    Kind kind = Kind::Other;
    std::string text;   ///< the text of a text message
    std::string error;  ///< the transport's description of an error
  };
  Message next_message(std::optional<std::chrono::steady_clock::duration> limit);

  /// Safe from any thread: the `next_message` wait under way (or the next one, when
  /// none is) returns TimedOut at once, its read still pending. An owner that
  /// waits on the socket and on work of its own is woken this way.
  void wake();

  struct Impl;
  /// Made by the connect calls below.
  explicit AppServerConn(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

/// Connects, upgrades to a WebSocket ("/rpc", Host "localhost"), sends the
/// initialize request, waits for its reply and sends the initialized notification,
/// all within `limit` ("timeout" when it passes first).
Result<AppServerConn, ReviewStartError> connect_app_server(const std::filesystem::path& socket,
                                                           std::chrono::steady_clock::duration limit = kConnectLimit);
/// The same with no time limit.
Result<AppServerConn, ReviewStartError> connect_app_server_unbounded(const std::filesystem::path& socket);

/// The text of the first text message whose "id" equals `id` (as JSON values);
/// "io-error" at the end of the stream, on a transport error or after 64 messages
/// without it; "app-server-response-over-cap" for an oversized message.
Result<std::string, ReviewStartError> read_until_id(AppServerConn& conn, const Json& id);

/// Sends `request` and waits for the reply carrying the numeric `id`.
Result<std::string, ReviewStartError> round_trip(AppServerConn& conn, std::string_view request, std::uint64_t id);

/// The member `key` of an object, or null (also when `obj` is not an object).
const Json* member_of(const Json& obj, const char* key);

/// A request: compact {"id":…,"method":…,"params":…} in that order, non-ASCII kept.
std::string rpc_request_json(std::uint64_t id, std::string_view method, const Json& params);

/// The member at the end of `path` through nested objects, or null when a step
/// is missing or not an object.
const Json* member_path(const Json& doc, std::initializer_list<const char*> path);

/// "no-daemon" for a missing socket or a refused connection, else "io-error".
std::string connect_refused_reason(const std::error_code& ec);

/// True when the app-server on `socket` completes connect and initialize within
/// 10 seconds; every failure answers false. Each connection runs its own I/O
/// loop, so this blocks safely on any thread, inside the daemon's as well.
bool probe_codex_app_server(const std::filesystem::path& socket);
/// `connect_app_server` and an immediate drop: success or its reason.
Result<void, ReviewStartError> codex_initialize_handshake(const std::filesystem::path& socket);
/// The "/result/serverInfo" of the initialize reply on `socket` (no initialized
/// notification is sent; the exchange is bounded by the connect limit); nothing
/// on any failure.
std::optional<Json> initialize_server_info_inner(const std::filesystem::path& socket);

/// Thread listing, read and resume probe requests ("id", "method", "params").
std::string loaded_list_request_json(std::uint64_t id, const std::optional<std::string>& cursor);
std::string thread_read_request_json(std::uint64_t id, std::string_view thread_id);
std::string thread_resume_probe_json(std::uint64_t id, std::string_view thread_id);

/// One page of the loaded-thread listing.
struct LoadedPage {
  std::vector<std::string> ids;  ///< in the reply's order, duplicates kept
  std::optional<std::string> next_cursor;
};
/// The page, or "rpc-error" for an error reply or any malformed member.
Result<LoadedPage, std::string> parse_loaded_list_response(std::string_view reply);
/// "/result/thread/cwd" and "/result/thread/status/type" when they are strings.
std::optional<std::string> parse_thread_read_cwd(std::string_view reply);
std::optional<std::string> parse_thread_read_status(std::string_view reply);

/// What the native-command check says of a delivery's text.
struct NativeCommandCheck {
  enum class Kind { None, Refused, PolicyUnreadable };
  Kind kind = Kind::None;
  std::string text;  ///< the refusal, or why the policy could not be read
};
/// The refusal a Codex native verb other than a review verb gets as the first word.
inline constexpr std::string_view kNativeCommandRefusal =
    "native-command: use jiv mux command <selector> --text <verb> --proof <compact|goal-active|screen>";
/// Refuses a text whose first word is one of the Codex row's native verbs that is
/// not a review verb; only words starting with "/" or "$" read the contract.
NativeCommandCheck codex_native_command_refusal(std::string_view text);

/// How long one delivery may take, from the connect to the turn's reply.
inline constexpr std::chrono::seconds kDeliveryLimit{10};

/// Starts a turn carrying `text` on a Codex thread of the shared app-server: the
/// native-command check, the thread's sandbox policy, `turn/start` and one resume
/// when the thread is not loaded, all within 10 seconds ("io-error" after).
/// `cwd` is the directory whose writable roots the turn may need (none: asked of
/// the app-server). Blocks the caller; each call has its own connection and loop.
Result<void, ReviewStartError> deliver(std::string_view thread_id, std::string_view text,
                                       const std::optional<std::filesystem::path>& cwd,
                                       std::chrono::steady_clock::duration limit = kDeliveryLimit);
Result<void, ReviewStartError> deliver_via_codex_daemon(std::string_view thread_id, std::string_view text);
Result<void, ReviewStartError> deliver_seed_via_codex_daemon(std::string_view thread_id, std::string_view text,
                                                             const std::filesystem::path& cwd);

/// The turn/start request (id, method, params with threadId, one text input and
/// the sandbox policy when there is one).
std::string turn_start_request_json_with_policy(std::uint64_t id, std::string_view thread_id, std::string_view text,
                                                const std::optional<Json>& policy);
/// Success when "result"."turn"."id" is a string; else the reason or server message.
Result<void, ReviewStartError> classify_turn_start_response(std::string_view reply);
/// True when the registry row named by `thread_id` (name or full session id)
/// records a full-access Codex posture; false on any failure.
bool recorded_posture_is_full_access(std::string_view thread_id);

/// The initialize request and the initialized notification, exactly as sent.
std::string_view initialize_request_json();
std::string_view initialized_notification_json();

}  // namespace jiv::codex_inject
