/*
 * Sends requests to the Codex app-server and waits for their replies on one connection.
 * request_value writes a frame, then calls read_value until a frame with the awaited id comes.
 * Each other frame goes to park_frame, which uses parse_turn_completed_value to tell turn
 * completions, filed by turn, from frames that are queued. The queue and the map live in the
 * CodexThread, and nothing here empties them. A reply that carries "error" still counts as the
 * reply, so provider_response is the step that turns it into a failure.
 */
#include "drivers/codex/codex_thread.h"

#include <utility>

#include "base/json_text/json_text.h"
#include "base/text/text.h"

namespace jiv::codex_thread {

using Clock = std::chrono::steady_clock;

// Protocol leaves the switch and shares the final return, so a value outside the enum also gets a
// text.
std::string ThreadDriverError::message() const {
  switch (kind) {
    case Kind::Io:
      return "codex app-server I/O failed: " + detail;
    case Kind::Timeout:
      return "codex app-server response timed out";
    case Kind::Protocol:
      break;
  }
  return "codex app-server protocol: " + detail;
}

Result<void, ThreadDriverError> write_frame(CodexThread& t, std::string_view text) {
  if (auto ok = t.conn.send_text(text); !ok)
    return Err(ThreadDriverError::protocol("codex app-server daemon closed the connection while writing: " +
                                           ok.error().message()));
  return {};
}

// The deadline is fixed once, before the loop, so a run of skipped messages can't stretch the
// wait. A limit of zero times out before anything is read from the connection.
Result<Json, ThreadDriverError> read_value(CodexThread& t, Clock::duration limit) {
  if (!t.has_reader) return Err(ThreadDriverError::protocol("actor owns the read pump; legacy reads are unavailable"));
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return Err(ThreadDriverError::timeout());
    auto msg = t.conn.next_message(left);
    using K = codex_inject::AppServerConn::Message::Kind;
    switch (msg.kind) {
      case K::TimedOut:
        return Err(ThreadDriverError::timeout());
      case K::End:
        return Err(ThreadDriverError::protocol("codex app-server daemon closed the connection"));
      case K::Error:
      case K::OverCap:
        return Err(ThreadDriverError::protocol("codex app-server daemon closed the connection: " + msg.error));
      case K::Other:
        // Goes on with the for loop, not the switch: the next pass waits only for the time still
        // left.
        continue;
      case K::Text:
        break;
    }
    auto doc = json_text::parse(text::trim(msg.text), nullptr);
    // The bad frame is already consumed and the error ends the caller's wait too, so one such
    // frame makes a pending request_value fail.
    if (!doc) return Err(ThreadDriverError::protocol("app-server emitted a non-JSON frame"));
    return std::move(*doc);
  }
}

// Ids must not repeat on a connection. After a timeout the reply may still arrive: if request 2
// gives up and request 3 then waits, the frame with id 2 is parked and not mistaken for the answer
// to 3.
Result<Json, ThreadDriverError> request_value(CodexThread& t, std::uint64_t id, std::string_view request,
                                              Clock::duration limit) {
  JIV_TRY(write_frame(t, request));
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return Err(ThreadDriverError::timeout());
    // Passes on only the remaining time, so frames parked on the way don't restart the limit. A
    // read error leaves here, with the frames parked so far kept.
    JIV_ASSIGN_OR_RETURN(auto frame, read_value(t, left));
    if (frame.is_object()) {
      auto it = frame.find("id");
      // Only an unsigned integer of that value: the string "1" and 1.0 are other ids.
      if (it != frame.end() && it->is_number_integer() && (it->is_number_unsigned() || it->get<std::int64_t>() >= 0) &&
          it->get<std::uint64_t>() == id)
        return frame;
    }
    park_frame(t.parked, t.turn_results, std::move(frame));
  }
}

// A second completion of the same turn replaces the first, while queued frames keep their order of
// arrival.
void park_frame(std::deque<Json>& parked, std::map<std::string, TurnResult>& turn_results, Json frame) {
  if (auto done = parse_turn_completed_value(frame)) {
    // The key is a copy of its own, because `*done`, which holds the id, is moved into the map's
    // value.
    std::string key = done->turn_id;
    turn_results.insert_or_assign(std::move(key), std::move(*done));
    return;
  }
  parked.push_back(std::move(frame));
}

// Reads the fields from "params.turn", or from "params" itself when there is no "turn". "turnId"
// is consulted only when the turn has no "id" at all: an empty or numeric id yields nothing, and
// park_frame then queues the message like any other.
std::optional<TurnResult> parse_turn_completed_value(const Json& message) {
  const Json* method = codex_inject::member_of(message, "method");
  const Json* params = codex_inject::member_of(message, "params");
  if (!method || !method->is_string() || method->get_ref<const std::string&>() != "turn/completed" || !params)
    return std::nullopt;
  const Json* turn_member = codex_inject::member_of(*params, "turn");
  const Json& turn = turn_member ? *turn_member : *params;
  const Json* id = codex_inject::member_of(turn, "id");
  if (!id) id = codex_inject::member_of(*params, "turnId");
  if (!id || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
  TurnResult r;
  r.turn_id = id->get<std::string>();
  // The turn's own error comes before the one in "params", and a null error counts as none.
  for (const Json* e : {codex_inject::member_of(turn, "error"), codex_inject::member_of(*params, "error")}) {
    if (e && !e->is_null()) {
      r.error = *e;
      break;
    }
  }
  const Json* status = codex_inject::member_of(turn, "status");
  if (!status) status = codex_inject::member_of(*params, "status");
  // A status that is present but not a string, such as 7, reads as "completed".
  r.status = status && status->is_string() ? status->get<std::string>() : "completed";
  if (r.error) r.status = "failed";
  const Json* items = codex_inject::member_of(turn, "items");
  // Only a missing "items" falls back to "params". A turn with `"items":{}` keeps that value,
  // fails the array test below and gives an empty text.
  if (!items) {
    const Json* p_items = codex_inject::member_of(*params, "items");
    if (p_items && p_items->is_array()) items = p_items;
  }
  if (items && items->is_array()) {
    for (const auto& item : *items) {
      const Json* tx = codex_inject::member_of(item, "text");
      if (tx && tx->is_string()) r.text += tx->get_ref<const std::string&>();
    }
  }
  r.raw = message;
  return r;
}

// The mere presence of "error" decides, so `"error":null` is a failure too, with the fallback
// text.
Result<Json, std::string> provider_response(const Json& reply) {
  const Json* err = codex_inject::member_of(reply, "error");
  if (!err) return reply;
  const Json* msg = codex_inject::member_of(*err, "message");
  return Err(msg && msg->is_string() ? msg->get<std::string>() : std::string("unknown app-server error"));
}

}  // namespace jiv::codex_thread
