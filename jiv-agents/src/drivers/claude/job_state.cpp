#include "drivers/claude/job_state.h"

#include <atomic>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "drivers/claude/messaging.h"
#include "journal/event_store/append.h"
#include "os/safe_read/safe_read.h"

namespace jiv::claude_ask {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// Process-wide: set by the first event that could not be recorded, so the
// operator hears of it once per run and never again.
std::atomic<bool> EMIT_EVENT_WRITE_WARNED{false};

// Claude's state files are small; a cap keeps a runaway file from being read whole.
constexpr std::size_t kStateCap = 16 << 20;

// Keys the envelope itself carries: a field of that name is kept under `data` only.
bool reserved_envelope_key(std::string_view k) {
  return k == "ts" || k == "kind" || k == "type" || k == "source" || k == "data" || k == "scope" || k == "event_id";
}

std::optional<std::string> string_at(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A value as compact JSON; strings through the ASCII escaper, the rest as JSON writes them.
std::string render_value(const Json& v) {
  if (v.is_string()) return json_string_ascii(v.get_ref<const std::string&>());
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string StateReadError::message() const {
  if (std::holds_alternative<Missing>(v)) return "state.json missing";
  if (std::holds_alternative<Partial>(v)) return "state.json partial";
  return std::get<Io>(v).text;
}

Result<StateSnapshot, StateReadError> parse_state(const fs::path& path) {
  auto read = safe_read::read_regular(path, kStateCap);
  if (!read) {
    if (read.error().kind == safe_read::ReadError::Kind::missing) return Err(StateReadError{StateReadError::Missing{}});
    return Err(StateReadError{StateReadError::Io{read.error().message()}});
  }
  if (!text::valid_utf8(*read)) return Err(StateReadError{StateReadError::Io{"stream did not contain valid UTF-8"}});
  if (text::trim(*read, text::Blanks::Unicode).empty()) return Err(StateReadError{StateReadError::Partial{}});
  auto doc = json_text::parse(*read);
  if (!doc) return Err(StateReadError{StateReadError::Partial{}});
  StateSnapshot s;
  if (!doc->is_object()) return s;
  s.state = string_at(*doc, "state").value_or("");
  s.updated_at = string_at(*doc, "updatedAt");
  s.intent = string_at(*doc, "intent");
  if (auto out = doc->find("output"); out != doc->end() && out->is_object()) s.result = string_at(*out, "result");
  return s;
}

Result<StateSnapshot, StateReadError> read_state_json(const fs::path& dir) {
  auto first = parse_state(dir / "state.json");
  if (first || !std::holds_alternative<StateReadError::Partial>(first.error().v)) return first;
  // `claude` rewrites the file while the job runs: one short pause catches the finished write.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return parse_state(dir / "state.json");
}

std::string event_line(std::string_view ts, std::string_view type, const std::vector<EventField>& fields) {
  std::string flat, data;
  for (const auto& [k, v] : fields) {
    std::string member = json_string_ascii(k) + ":" + render_value(v);
    if (!data.empty()) data += ',';
    data += member;
    if (reserved_envelope_key(k)) continue;
    if (!flat.empty()) flat += ',';
    flat += member;
  }
  const std::string t = json_string_ascii(type);
  std::string line = "{" + flat + (flat.empty() ? "" : ",");
  line += "\"ts\":" + json_string_ascii(ts) + ",\"kind\":" + t + ",\"type\":" + t + ",\"source\":\"agents\"";
  line += ",\"data\":{" + data + "}}";
  return line;
}

void emit_event(const fs::path& journal, std::string_view type, const std::vector<EventField>& fields) {
  const std::string line = event_line(time_text::now_rfc3339_ms(), type, fields);
  auto r = event_store::append_envelope(journal, line);
  if (r) return;
  if (!EMIT_EVENT_WRITE_WARNED.exchange(true))
    std::fprintf(stderr,
                 "jiv-agents: failed to commit %.*s event to %s: %s (further event-write failures this run "
                 "suppressed)\n",
                 static_cast<int>(type.size()), type.data(), journal.c_str(), r.error().message().c_str());
}

}  // namespace jiv::claude_ask
