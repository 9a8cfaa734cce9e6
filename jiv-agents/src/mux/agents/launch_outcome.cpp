/*
 * Turns the exit and printed text of a finished spawn into launch states, journal events and
 * operator notices. Successful runs are read through spawn_receipt, and failed ones through
 * refusal_detail, which picks the one line worth showing. decode_launch_outcome,
 * spawn_refused_event and dispatch_notice share these helpers, so a change to either shows in
 * several places. Nothing is kept between calls, and the journal is reached only through the
 * append callback.
 */
#include "mux/agents/launch_outcome.h"

#include <array>

#include "base/json_text/json_text.h"
#include "base/text/lines.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "mux/agents/child_run.h"

namespace jiv::mux_agents::dispatch_launch {

namespace {

using Json = nlohmann::ordered_json;

// Both the choice of the refusal line and the decision not to journal again depend on this text,
// so it must match what the gate prints.
constexpr std::string_view kGateRefusal = "spawn-gate: refused on ";

bool left_trimmed_starts(std::string_view line, std::string_view prefix) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line.starts_with(prefix);
}

}  // namespace

std::optional<Json> spawn_receipt(std::string_view out) {
  std::optional<Json> receipt;
  for (std::string_view line : text::lines_dropping_cr(out)) {
    const std::string_view t = text::trim(line);
    // The test for an opening brace skips progress text without trying to parse it.
    if (t.empty() || t.front() != '{') continue;
    auto v = json_text::parse(t);
    if (!v || !v->is_object()) continue;
    // Each match overwrites the one before, so the last receipt wins. Only the presence of the
    // keys counts: a null short_id still qualifies.
    if (v->contains("pane_id") || (v->contains("name") && v->contains("short_id"))) receipt = std::move(v);
  }
  return receipt;
}

std::string cut_160(std::string_view s) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // UTF-8 continuation bytes have the top bits 10 and are not counted, so the cut never falls
    // inside a character.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    // Here i is the first byte of character 161. For 200 two-byte characters that is offset 320,
    // and the bytes before it hold exactly 160.
    if (chars == 160) return std::string(s.substr(0, i));
    ++chars;
  }
  return std::string(s);
}

std::string refusal_detail(std::string_view err, std::string_view out) {
  const auto err_lines = text::lines_dropping_cr(err);
  // The last gate refusal on stderr beats every other line, even later ones, and is returned
  // without clean_line.
  for (auto it = err_lines.rbegin(); it != err_lines.rend(); ++it)
    if (it->starts_with(kGateRefusal)) return cut_160(*it);
  std::string candidate;
  for (std::string_view line : err_lines) {
    if (left_trimmed_starts(line, "spawn-gate note:")) continue;
    // Later lines replace earlier ones, but a line that is empty after cleaning does not, so
    // trailing blanks cannot wipe out the reason.
    if (std::string c = clean_line(line); !c.empty()) candidate = std::move(c);
  }
  if (!candidate.empty()) return cut_160(candidate);
  // Stdout is used only when stderr gave nothing, and here the first useful line is taken, not the
  // last.
  for (std::string_view line : text::lines_dropping_cr(out))
    if (std::string c = clean_line(line); !c.empty()) return cut_160(c);
  return "";
}

proto::LaunchState decode_launch_outcome(bool success, std::string_view out, std::string_view err) {
  using proto::LaunchState;
  if (!success) {
    std::string detail = refusal_detail(err, out);
    return LaunchState::refused(detail.empty() ? "spawn failed" : std::move(detail));
  }
  const auto receipt = spawn_receipt(out);
  if (!receipt) return LaunchState::unknown("spawn exited 0 with no readable receipt");
  // Recovery is judged before the other fields, because even a receipt that names a pane must not
  // count as launched in that case.
  const auto status = receipt->find("status");
  const auto recovered = receipt->find("recovered");
  if ((status != receipt->end() && status->is_string() && status->get<std::string>() == "recovery_required") ||
      (recovered != receipt->end() && recovered->is_boolean() && recovered->get<bool>()))
    return LaunchState::unknown("spawn reported recovery_required: the child may exist");
  LaunchState s = LaunchState::launched("");
  // Each field is read only when it has the expected type. A pane_id given as the text "5" leaves
  // the pane unset and does not fail the launch.
  if (const auto n = receipt->find("name"); n != receipt->end() && n->is_string()) s.name = n->get<std::string>();
  if (const auto p = receipt->find("pane_id"); p != receipt->end() && p->is_number_unsigned())
    s.pane = p->get<uint64_t>();
  // Without a text seed the field stays unset, which is distinct from false for a seed such as
  // "typed".
  if (const auto seed = receipt->find("seed"); seed != receipt->end() && seed->is_string())
    s.seed_delivered = seed->get<std::string>() == "submitted";
  return s;
}

Json agents_envelope(std::string_view ts, std::string_view type, std::string_view source, Json data) {
  // The JSON type keeps insertion order, so the order of these assignments is the order of the
  // written row.
  Json e = Json::object();
  e["ts"] = std::string(ts);
  e["type"] = std::string(type);
  e["source"] = std::string(source);
  e["data"] = std::move(data);
  return e;
}

Json spawn_refused_event(const std::vector<std::string>& argv, int32_t exit_code, std::string_view out,
                         std::string_view err, std::string_view ts) {
  Json args = Json::array();
  // Starting at 1 leaves out the program path, and an empty argv gives an empty array.
  for (size_t i = 1; i < argv.size(); ++i) args.push_back(argv[i]);
  Json data = Json::object();
  data["argv"] = std::move(args);
  data["exit_code"] = exit_code;
  data["reason"] = refusal_detail(err, out);
  return agents_envelope(ts, "agent_spawn_refused", "daemon", std::move(data));
}

void note_spawn_refused(const std::vector<std::string>& argv, int32_t exit_code, std::string_view out,
                        std::string_view err, const AppendEvent& append) {
  if (exit_code == 0) return;
  // The spawn gate journals its own refusals; a second row would count one refusal twice.
  if (err.find(kGateRefusal) != std::string_view::npos) return;
  // An empty callback turns journaling off.
  if (append) append(spawn_refused_event(argv, exit_code, out, err, time_text::now_rfc3339_like()));
}

std::string dispatch_notice(bool success, std::string_view out, std::string_view err, std::string_view node,
                            std::string_view slug) {
  const std::string label(slug.empty() ? node : slug);
  // "word {}" with the label, or "word" alone for an empty one.
  auto with = [&](std::string_view head, std::string_view tail = {}) {
    std::string s(head);
    if (!label.empty()) s += " " + label;
    s += tail;
    return s;
  };
  if (success) {
    const auto receipt = spawn_receipt(out);
    // This is stricter than spawn_receipt: a receipt with only a name and a short_id is readable
    // but still fails the dispatch.
    if (!receipt || !receipt->contains("pane_id")) return "grab work failed: jiv agents spawn exited 0 with no pane receipt";
    auto text_at = [&](const char* key) -> std::string {
      const auto it = receipt->find(key);
      return it != receipt->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const bool submitted = text_at("seed") == "submitted";
    if (submitted && text_at("pane_observation") == "unreadable")
      return with("dispatched", ", seed delivered, pane unreadable");
    if (submitted) return with("dispatched");
    return with("dispatched", ", seed unverified");
  }
  // These reasons mean the node is already taken, so the operator sees "already dispatching"
  // instead of a failure.
  static constexpr std::array<std::string_view, 5> kBusy = {"live-claim", "worker-row", "unproven-claim",
                                                            "already-claimed", "reservation-held"};
  for (std::string_view line : text::lines_dropping_cr(err)) {
    if (line.find("node dispatch refused:") == std::string_view::npos) continue;
    std::string_view rest = line;
    // The last "reason=" on the line is used, and 7 is its length. For "x reason=live-claim; held"
    // the rest is "live-claim; held", and the scan stops at the semicolon, leaving "live-claim".
    // Without a reason the first word of the line is compared instead.
    if (const size_t at = line.rfind("reason="); at != std::string_view::npos) rest = line.substr(at + 7);
    size_t end = 0;
    while (end < rest.size() && rest[end] != ';' && rest[end] != ' ' && rest[end] != '\t' && rest[end] != '\n' &&
           rest[end] != '\r' && rest[end] != '\v' && rest[end] != '\f')
      ++end;
    const std::string_view token = rest.substr(0, end);
    for (std::string_view busy : kBusy)
      if (!token.empty() && token == busy) return with("already dispatching");
    // Only the first refusal line is tested for a busy reason. If it reads "reason=odd", a later
    // "reason=live-claim" is reported as an ordinary failure.
    break;
  }
  const std::string detail = refusal_detail(err, out);
  return detail.empty() ? std::string("grab work: dispatch failed") : "grab work failed: " + detail;
}

}  // namespace jiv::mux_agents::dispatch_launch
