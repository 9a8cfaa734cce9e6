#include "journal/events/events.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/time_text/time_text.h"
#include "journal/event_store/append.h"
#include "journal/event_store/validate.h"
#include "journal/events/events_limits.h"
#include "journal/events/internal/process_state.h"

namespace jiv::events {

namespace {

// The data of a null payload.
const Json& empty_object() {
  static const Json* empty = new Json(Json::object());
  return *empty;
}

}  // namespace

namespace internal {

std::atomic<BirthRecorder>& birth_recorder() {
  static std::atomic<BirthRecorder> recorder{nullptr};
  return recorder;
}

}  // namespace internal

void set_birth_recorder(BirthRecorder recorder) { internal::birth_recorder().store(recorder); }

std::string EmitError::message() const {
  switch (kind) {
    case Kind::Io:
      return "event io error: " + detail;
    case Kind::NotObject:
      return "event payload was not a JSON object";
    case Kind::StoreRefused:
      return "event store refused the write: " + detail;
  }
  return detail;
}

Result<void, EmitError> EventEmitter::emit(std::string_view type, const Json& payload) const {
  if (!payload.is_null() && !payload.is_object()) return Err(EmitError{EmitError::Kind::NotObject, {}});
  JIV_ASSIGN_OR_RETURN(const Line line, sized(type, payload.is_null() ? empty_object() : payload));
  return write_line(line);
}

Result<void, EmitError> EventEmitter::emit_fields(std::string_view type, Json fields) const {
  if (fields.is_null()) fields = Json::object();
  return emit(type, fields);
}

void EventEmitter::emit_unchecked(std::string_view type, const Json& payload) const {
  if (!payload.is_null() && !payload.is_object()) return;
  auto line = sized(type, payload.is_null() ? empty_object() : payload);
  if (!line) return;
  // A spawn has its own step after its store, so it never waits in a batch.
  if (line->type == "agent_spawned") {
    (void)write_line(*line);
    return;
  }
  event_store::append_or_hold(journal_, std::move(line->text));
}

Result<EventEmitter::Line, EmitError> EventEmitter::sized(std::string_view type, const Json& data) const {
  try {
    // The data is written once: its text is both what the size is measured on
    // (exactly as the store's validator measures, so a payload the validator
    // would refuse as too large becomes the marker instead) and what the line holds.
    std::string text = json_text::compact_dumps(data, /*ensure_ascii=*/false);
    std::uint64_t size = event_store::validate::compact_text_size(text);
    if (size <= events_limits::max_data_bytes()) return envelope(type, text);
    Json marker = Json::object();
    marker["intended_kind"] = std::string(type);
    marker["size"] = size;
    return envelope("event_payload_too_large", json_text::compact_dumps(marker, /*ensure_ascii=*/false));
  } catch (const std::exception& e) {
    return Err(EmitError{EmitError::Kind::Io, e.what()});
  }
}

Result<EventEmitter::Line, EmitError> EventEmitter::envelope(std::string_view type, std::string_view data_text) const {
  // The compact text of {ts, type, source, data}, member by member, so the data
  // is not copied into an envelope value only to be written out again.
  const std::string ts =
      time_text::rfc3339_ms(std::max(time_text::now(), time_text::Clock::time_point{}));  // 1970 before the epoch
  std::string line;
  line.reserve(data_text.size() + ts.size() + type.size() + source_.size() + 48);
  line += "{\"ts\":";
  json_text::append_compact_string(line, ts, /*ensure_ascii=*/false);
  line += ",\"type\":";
  json_text::append_compact_string(line, type, /*ensure_ascii=*/false);
  line += ",\"source\":";
  json_text::append_compact_string(line, source_, /*ensure_ascii=*/false);
  line += ",\"data\":";
  line += data_text;
  line += '}';
  return Line{std::string(type), std::move(line)};
}

Result<void, EmitError> EventEmitter::write_line(const Line& line) const {
  auto receipt = event_store::append_envelope(journal_, line.text);
  if (!receipt) return Err(EmitError{EmitError::Kind::StoreRefused, receipt.error().message()});
  // The first check of the newborn; the stored event stays stored when it fails.
  BirthRecorder record = internal::birth_recorder().load();
  if (record && line.type == "agent_spawned") {
    if (auto r = record(journal_, receipt->event_id, line.text); !r) {
      return Err(EmitError{EmitError::Kind::StoreRefused, r.error()});
    }
  }
  return {};
}

}  // namespace jiv::events
