#include "mail/inject/hold_conversation.h"

#include <cstdio>
#include <mutex>

#include "base/text/text.h"
#include "evidence/provenance/provenance.h"
#include "evidence/scrape/scrape.h"
#include "feed/operator_witness/operator_witness.h"
#include "harness/provider/provider.h"
#include "home/paths/paths.h"
#include "mail/inject/hold_clock.h"
#include "mail/inject/hold_rows.h"
#include "mail/inject/hold_store.h"
#include "os/pty_child/pty_child.h"

namespace jiv::mail_hold {

namespace {

constexpr int64_t kConversationSpan = 3600;
constexpr int64_t kAnswerQuiet = 120;
constexpr int64_t kLookBackMs = 30'000;
constexpr int64_t kLookBackLiveMs = 3'600'000;
constexpr std::string_view kConversation = "conversation";

Result<void, std::string> write_conversation_clock(const std::string& key, Instant now) {
  auto until = add_seconds(now, kConversationSpan);
  if (!until) return Err(std::string("the clock's until leaves the calendar"));
  return write_clock(key, *until, kConversationSpan, "wall", std::nullopt, kConversation);
}

bool is_conversation(const Clock& c) { return c.source == std::optional<std::string>(kConversation); }

}  // namespace

ArmOutcome arm_row(std::string_view harness_session_id, const std::optional<std::string>& policy,
                   std::string_view token) {
  const std::string key = identity_key(harness_session_id);
  const Instant now = time_text::now();
  const auto clock = read_clock(key);
  const bool live = clock && clock->live_at(now);
  const bool live_conversation = live && is_conversation(*clock);
  if (policy == std::optional<std::string>(kBusOnly) && (!clock || !clock->until || (live && !live_conversation)))
    return {ArmOutcome::Kind::ManualHoldStands, key};
  if (!write_conversation_clock(key, now)) return {ArmOutcome::Kind::ClockNotWritten, key};
  if (!set_policy(token, kBusOnly)) return {ArmOutcome::Kind::PolicyNotWritten, key};
  // A release between the clock write and the policy change removed the clock.
  if (!read_clock(key)) (void)write_conversation_clock(key, now);
  if (!live_conversation) spawn_release_timer(key);
  return {ArmOutcome::Kind::Armed, key};
}

ArmOutcome arm_conversation(std::string_view token) {
  auto row = lookup_gate_row(token);
  if (!row) return {ArmOutcome::Kind::NoRow, std::nullopt};
  return arm_row(row->harness_session_id, row->delivery_policy, token);
}

void conversation_prompt(std::string_view token, std::string_view prompt) {
  auto classified = provenance::classify_text(prompt);
  if (classified.kind != provenance::TextClass::Operator || !classified.text) return;
  const std::string_view text = *classified.text;
  if (text.starts_with("!")) return;
  const auto trimmed = text::trim(text);
  const auto end = trimmed.find_first_of(" \t\r\n");
  const std::string_view word = trimmed.substr(0, end);
  if (word.empty() || provider::parse_verb_token(word)) return;
  auto row = lookup_gate_row(token);
  if (!row) return;
  const std::string key = identity_key(row->harness_session_id);
  const int64_t now_ms = time_text::now_unix_ms();
  const auto clock = read_clock(key);
  const int64_t look_back = clock && clock->live_at(time_text::now()) ? kLookBackLiveMs : kLookBackMs;
  const auto journal = paths::AgentsHome::from_env().events_jsonl();
  // The witness rows name the harness session; a token may be a name or short id.
  if (!operator_witness::submitted_since(journal, row->harness_session_id, now_ms - look_back, now_ms)) return;
  (void)arm_row(row->harness_session_id, row->delivery_policy, token);
}

void conversation_turn_end(std::string_view token) {
  auto row = lookup_gate_row(token);
  if (!row) return;
  const std::string key = identity_key(row->harness_session_id);
  const Instant now = time_text::now();
  auto clock = read_clock(key);
  if (!clock || !clock->live_at(now) || !is_conversation(*clock)) return;
  auto quiet = add_seconds(now, kAnswerQuiet);
  if (!quiet) return;
  const Instant until = std::min(*clock->until, *quiet);
  std::optional<std::string_view> source;
  if (clock->source) source = *clock->source;
  (void)write_clock(key, until, clock->window_s, clock->clock_kind, clock->ceiling, source);
}

void spawn_release_timer(std::string_view key) {
  pty_child::Command cmd;
  cmd.program = scrape::jiv_py();
  cmd.args = {"agents", "mail", "hold-release", "--handle", std::string(key)};
  std::lock_guard<std::mutex> held(pty_child::fork_lock());
  auto started = pty_child::spawn_detached(cmd, pty_child::DetachedErr::null);
  if (!started) std::fprintf(stderr, "mail-hold: release timer did not start: %s\n", started.error().text.c_str());
}

}  // namespace jiv::mail_hold
