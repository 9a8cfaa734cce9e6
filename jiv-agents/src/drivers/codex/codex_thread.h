#pragma once
// A long-lived connection to one thread of the Codex app-server: requests with
// growing ids, the wait for each reply, and the frames that arrive meanwhile
// (turn completions filed by turn, everything else queued in order).

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result/result.h"
#include "drivers/codex/codex_inject.h"

namespace jiv::codex_thread {

using Json = nlohmann::ordered_json;

/// How long one request waits for its reply after it was written.
inline constexpr std::chrono::seconds kRequestLimit{60};

/// One "turn/completed" notification.
struct TurnResult {
  std::string turn_id;
  std::string status;  ///< as given, "completed" when none, "failed" whenever an error came
  std::string text;    ///< the items' "text" strings joined
  Json raw;
  std::optional<Json> error;
};

/// The error of every operation on the connection.
struct ThreadDriverError {
  enum class Kind { Io, Timeout, Protocol };
  Kind kind = Kind::Protocol;
  std::string detail;  ///< the I/O error's text, or the protocol message

  static ThreadDriverError protocol(std::string m) { return {Kind::Protocol, std::move(m)}; }
  static ThreadDriverError timeout() { return {Kind::Timeout, {}}; }
  std::string message() const;
};

struct CodexThread {
  explicit CodexThread(codex_inject::AppServerConn c, std::string thread = {})
      : conn(std::move(c)), thread_id(std::move(thread)) {}

  codex_inject::AppServerConn conn;
  /// False once a read pump of its own has taken the reading side over.
  bool has_reader = true;
  std::string thread_id;
  /// Id 1 belongs to the request that opened or resumed the thread.
  std::uint64_t next_id = 2;
  std::deque<Json> parked;
  std::map<std::string, TurnResult> turn_results;
  /// The sandbox the resume reply resolved ("/result/sandbox"), when it gave one.
  std::optional<Json> sandbox;

  /// The id for the next request (the counter moves on).
  std::uint64_t take_id() { return next_id++; }
};

/// Sends one text message.
Result<void, ThreadDriverError> write_frame(CodexThread& t, std::string_view text);
/// The next text frame as JSON, within `limit`; other messages are skipped.
Result<Json, ThreadDriverError> read_value(CodexThread& t, std::chrono::steady_clock::duration limit);
/// Writes `request` (which carries `id`) and returns the frame whose "id" is
/// that unsigned integer, parking every other frame; `limit` counts from the write.
Result<Json, ThreadDriverError> request_value(CodexThread& t, std::uint64_t id, std::string_view request,
                                              std::chrono::steady_clock::duration limit = kRequestLimit);
/// Files a frame that is not the awaited reply.
void park_frame(std::deque<Json>& parked, std::map<std::string, TurnResult>& turn_results, Json frame);
/// The turn completion a message is, if it is one.
std::optional<TurnResult> parse_turn_completed_value(const Json& message);
/// The reply, or the app-server's error message when it carries "error".
Result<Json, std::string> provider_response(const Json& reply);

}  // namespace jiv::codex_thread
