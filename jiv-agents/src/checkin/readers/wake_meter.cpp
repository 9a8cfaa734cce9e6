/*
 * Measures how far a session is driven by machine-written turns and how many tokens its subagents
 * used. Scan::line classifies each transcript line, counts its turn, and records the token counts
 * of any task notifications in it; value() works out the totals from that state without changing
 * it. Lines must be fed in transcript order, because a later count for a task replaces the earlier
 * one.
 */
#include "checkin/readers/wake_meter.h"

#include <map>

#include "base/json_text/shared_line.h"
#include "base/text/text.h"
#include "evidence/provenance/turns.h"

namespace jiv::wake_meter {

using json_text::Json;

namespace {

constexpr std::string_view kNotification = "<task-notification>";

enum class Counted { Machine, User, Neither };

Counted counted_as(const provenance::Provenance& p) {
  using provenance::HarnessKind;
  using provenance::Origin;
  switch (p.origin) {
    case Origin::Operator:
    case Origin::Unknown:
      return Counted::User;
    case Origin::Relay:
    case Origin::Keepalive:
      return Counted::Machine;
    case Origin::Harness:
      return p.harness == HarnessKind::StopHook || p.harness == HarnessKind::LoopWakeup ? Counted::Machine
                                                                                         : Counted::Neither;
  }
  return Counted::Neither;
}

}  // namespace

std::optional<std::string_view> between(std::string_view text, std::string_view open, std::string_view close) {
  auto a = text.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  // The close is looked for only after the open, so a stray close before it is ignored.
  a += open.size();
  auto b = text.find(close, a);
  if (b == std::string_view::npos) return std::nullopt;
  return text.substr(a, b - a);
}

std::vector<std::pair<std::string, std::uint64_t>> parse_task_tokens(std::string_view text) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  auto at = text.find(kNotification);
  while (at != std::string_view::npos) {
    const std::size_t from = at + kNotification.size();
    // The next notification is found before this one is checked, so the `continue` below still
    // advances. It also bounds the part, which keeps one task's id from pairing with another's
    // tokens.
    at = text.find(kNotification, from);
    std::string_view part = text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from);
    auto id = between(part, "<task-id>", "</task-id>");
    auto digits = between(part, "<subagent_tokens>", "</subagent_tokens>");
    if (!id || !digits) continue;
    // A count that is negative, not a number or too large drops its pair alone.
    if (auto n = text::parse_decimal<std::uint64_t>(text::trim(*digits, text::Blanks::Unicode), {.plus = true}))
      out.emplace_back(std::string(*id), *n);
  }
  return out;
}

Scan::Scan(bool codex, std::optional<double> since) : codex_(codex), since_(since) {}

void Scan::line(json_text::SharedLine& line) {
  auto turn = provenance::classified_turn_of(line, codex_);
  if (!turn || turn->text.empty()) return;
  switch (counted_as(turn->provenance)) {
    case Counted::Machine:
      ++machine_;
      break;
    case Counted::User:
      ++user_;
      break;
    case Counted::Neither:
      break;
  }
  if (turn->text.find(kNotification) == std::string::npos) return;
  // Without a `since` instant or a turn time, the count goes to `before`. A turn exactly at the
  // instant counts as after it.
  const bool after = since_ && turn->ts && *turn->ts >= *since_;
  for (auto& [id, count] : parse_task_tokens(turn->text)) {
    TaskTokens& t = tasks_[id];
    t.latest = count;
    if (after)
      t.after = count;
    else
      t.before = count;
  }
}

Json Scan::value() const {
  std::uint64_t session = 0, since_total = 0;
  for (const auto& [_, t] : tasks_) {
    session += t.latest;
    // Counts of 1200 before and 5000 after add 3800. The comparison keeps a smaller later count
    // from wrapping the unsigned subtraction.
    if (t.after && *t.after > t.before) since_total += *t.after - t.before;
  }
  Json out = Json::object();
  out["machine"] = machine_;
  out["user"] = user_;
  out["ratio"] = user_ >= 1 ? Json(static_cast<double>(machine_) / static_cast<double>(user_)) : Json(nullptr);
  // Strictly more than three to one: 10 against 3 is over, 9 against 3 is not, and 1 against 0 is.
  out["over"] = machine_ > 3 * user_;
  out["tokens_since"] = since_ ? since_total : session;
  out["tokens_session"] = session;
  return out;
}

Json wake_meter_text(std::string_view harness, std::string_view transcript, std::optional<double> since) {
  Scan scan(harness == "codex", since);
  json_text::scan_lines(transcript, scan);
  return scan.value();
}

}  // namespace jiv::wake_meter
