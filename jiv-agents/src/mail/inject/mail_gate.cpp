#include "mail/inject/mail_gate.h"

#include <ctime>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "home/paths/paths.h"
#include "mail/chats/chats.h"
#include "mail/header/mail_header.h"
#include "mail/header/system_sender.h"
#include "mail/inject/hold_rows.h"
#include "mail/inject/hold_store.h"
#include "registry/identity/session_ambient.h"
#include "registry/self/self_identity.h"

namespace jiv::mail_hold {

namespace {

using Json = json_text::Json;

// A conversation hold with more than this left is still the conversation.
constexpr std::chrono::seconds kConversationTail{120};

// The names the bus records for the operator's own mail.
bool is_operator_sender(std::string_view name) { return name == "user" || name == "operator"; }

bool is_trusted_control_sender(std::string_view name) {
  if (is_operator_sender(name)) return true;
  const std::string canonical = system_sender::canonical(name);
  return canonical.starts_with("jiv/") && canonical.size() > 4;
}

// The trimmed non-blank lines of a text, in order.
std::vector<std::string_view> non_blank_lines(std::string_view body) {
  std::vector<std::string_view> out;
  for (auto line : mail_header::lines_of(body)) {
    auto t = text::trim(line);
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

std::optional<std::string> proven_self_session() {
  auto self = spawn_context::resolve_self_identity(spawn_context::process_env_lookup(), paths::AgentsHome::from_env());
  if (!spawn_context::is_proven(self.basis)) return std::nullopt;
  return self.session_id;
}

Json instant_or_null(const std::optional<Instant>& t) {
  return t ? Json(time_text::isoformat(std::chrono::time_point_cast<std::chrono::seconds>(*t))) : Json(nullptr);
}

}  // namespace

const GateSeams& system_seams() {
  static const GateSeams seams{proven_self_session, [](std::string_view id) { return chats::message_sender(id); }};
  return seams;
}

std::string local_hh_mm(Instant t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (!::localtime_r(&secs, &tm)) return "??:??";
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M", &tm);
  return buf;
}

std::vector<std::string> gate_clock_addresses(std::string_view harness_session_id, std::string_view token) {
  std::vector<std::string> keys{identity_key(harness_session_id)};
  if (auto prefix = key_prefix8(harness_session_id)) {
    std::string short_key = harness_session_id.starts_with("ses_") ? std::string(*prefix) : identity_key(*prefix);
    keys.push_back(std::move(short_key));
  }
  std::string token_key = identity_key(token);
  if (std::find(keys.begin(), keys.end(), token_key) == keys.end()) keys.push_back(std::move(token_key));
  return keys;
}

std::optional<std::string> hold_receipt(const Clock& clock, std::string_view name, Instant now) {
  if (!clock.until) return std::nullopt;
  const std::string n(name);
  if (clock.source == std::optional<std::string>("conversation") && *clock.until - now > kConversationTail)
    return "held: " + n + " is in a conversation with the user; delivers about 2 minutes after the answer ends";
  const std::string at = local_hh_mm(*clock.until);
  if (clock.clock_kind == "idle")
    return "held until about " + at + " or later: " + n +
           " is in do-not-disturb and the quiet-minutes clock restarts on activity; delivers itself then";
  return "held until about " + at + ": " + n + " is in do-not-disturb (wall clock); delivers itself then";
}

bool caller_is_recipient(std::string_view harness_session_id, const GateSeams& seams) {
  auto self = seams.self_session ? seams.self_session() : std::nullopt;
  return self && identity_key(*self) == identity_key(harness_session_id);
}

bool is_control_message(std::string_view body, const GateSeams& seams) {
  const auto lines = non_blank_lines(body);
  // Only mail whose header the bus confirms can carry control: a bare body or
  // a legacy container names no sender anyone checked.
  if (lines.empty() || !mail_header::is_header_line(lines[0])) return false;
  auto sender = mail_header::verified_sender(body, [&](std::string_view id) -> std::optional<std::string> {
    return seams.bus_sender ? seams.bus_sender(id) : std::nullopt;
  });
  if (!sender || !is_trusted_control_sender(*sender)) return false;
  if (lines.size() < 2) return false;
  return mail_header::ascii_lower(text::trim(lines[1])).starts_with("control:");
}

GateDecision gate(std::string_view token, std::string_view body, Instant now, const GateSeams& seams) {
  auto row = lookup_gate_row(token);
  if (!row || row->delivery_policy != std::optional<std::string>(kBusOnly)) return {};
  std::optional<Clock> clock;
  for (const auto& key : gate_clock_addresses(row->harness_session_id, token))
    if ((clock = read_clock(key))) break;
  if (clock && clock->until && *clock->until <= now) return {};
  if (caller_is_recipient(row->harness_session_id, seams)) return {true, "own", std::nullopt, std::nullopt};
  if (!body.empty() && is_control_message(body, seams)) return {true, "control", std::nullopt, std::nullopt};
  GateDecision held{false, std::nullopt, std::nullopt, std::nullopt};
  if (clock && clock->until) {
    held.receipt = hold_receipt(*clock, row->name, now);
    held.until = clock->until;
  }
  return held;
}

std::string gate_json(const GateDecision& d) {
  Json out = Json::object();
  out["verdict"] = d.deliver ? "deliver" : "hold";
  out["pass"] = d.pass ? Json(*d.pass) : Json(nullptr);
  out["receipt"] = d.receipt ? Json(*d.receipt) : Json(nullptr);
  out["until"] = instant_or_null(d.until);
  return json_text::compact_dumps(out, false);
}

}  // namespace jiv::mail_hold
