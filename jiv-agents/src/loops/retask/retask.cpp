/*
 * Moves a live worker onto new work by sending text through the seams, and stops at the first step
 * that cannot be proven. execute_retask drives the course: detect_retask judges the row against
 * the target, tier_strategy supplies the harness's tokens and status pattern, walk_menu steers
 * menus by menu_delta, and status_tier reads the tier back from the screen. The order matters:
 * checks come before /clear, the succession is proven before the rename, and the tier is settled
 * before the target command is sent. A refusal is the base receipt with overrides laid on it.
 */
#include "loops/retask/retask.h"

#include <nlohmann/json.hpp>

#include "base/regex/regex_engine.h"
#include "base/text/lower.h"
#include "base/text/text.h"
#include "harness/capabilities/harness_capabilities.h"
#include "registry/identity/naming.h"

namespace jiv::retask {

namespace {

// A missing key, a value of another type and "" all come back as nothing, so callers need only ask
// whether the field was given.
std::optional<std::string> nonempty_string(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// A row may hold "" where it has no value, while from_payload has already dropped empty strings
// from a target; both forms of absence count alike here.
bool nonblank(const std::optional<std::string>& s) { return s && !s->empty(); }

// The menu rows of a screen: "› 2. Label", the cursor mark optional.
struct MenuRow {
  // The number as printed on the screen, not the row's position; 0 when the digits do not fit the
  // type.
  std::int64_t number = 0;
  bool selected = false;
  std::string label;
};

// Compiled once, on first use. Group 1 is the cursor mark, group 2 the digits, group 3 the label;
// menu_rows reads them by these positions.
const regex::Regex& menu_row_pattern() {
  static const regex::Regex re = [] {
    auto r = regex::Regex::compile("^\\s*(›\\s*)?(\\d+)\\.\\s+(.*)$");
    if (!r) std::abort();  // static menu regex
    return std::move(*r);
  }();
  return re;
}

// Lines that do not fit the pattern, such as a heading or a prompt, are passed over, so the result
// holds only numbered rows in screen order.
std::vector<MenuRow> menu_rows(std::string_view screen) {
  std::vector<MenuRow> rows;
  std::size_t pos = 0;
  // A screen that ends in a newline leaves pos equal to the size, which substr still accepts and
  // turns into an empty line. The break below ends the scan; without it npos + 1 would wrap to 0
  // and start over.
  while (pos <= screen.size()) {
    std::size_t nl = screen.find('\n', pos);
    std::string_view line = screen.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // A line ending of \r\n would otherwise leave the \r on the line, where it could end up in the
    // label and upset the exact match.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto m = menu_row_pattern().find(line); m && *m) {
      MenuRow row;
      // The group takes part in the match only when the mark is there, so its mere presence is the
      // flag.
      row.selected = (*m)->group(1).has_value();
      row.number = text::parse_decimal<std::int64_t>((*m)->group(2).value_or(""), {.plus = false}).value_or(0);
      row.label = std::string((*m)->group(3).value_or(""));
      rows.push_back(std::move(row));
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return rows;
}

// The common form for comparing labels: " GPT-4 " and "gpt-4" both become "gpt-4".
std::string folded(std::string_view s) { return text::unicode_lower(text::trim(s, text::Blanks::Unicode)); }

}  // namespace

// Only harness is required, and only its type is checked, so "" is accepted. An optional field of
// the wrong type is dropped without an error: a provider of 7 reads as no provider.
Result<RetaskTarget, std::string> RetaskTarget::from_payload(const Json& value) {
  if (!value.is_object()) return Err(std::string("payload target must be an object"));
  auto h = value.find("harness");
  if (h == value.end() || !h->is_string()) return Err(std::string("payload target needs harness"));
  RetaskTarget t;
  t.harness = h->get<std::string>();
  t.verb = nonempty_string(value, "verb").value_or("target");
  t.provider = nonempty_string(value, "provider");
  t.model = nonempty_string(value, "model");
  t.effort = nonempty_string(value, "effort");
  t.substrate = nonempty_string(value, "substrate");
  t.permission_mode = nonempty_string(value, "permission_mode");
  t.route = nonempty_string(value, "route");
  t.account = nonempty_string(value, "account");
  return t;
}

// Compares records only and touches no pane. A provider, substrate or effort the target leaves out
// keeps the worker's own; a model left out does so only when the row has none either.
RetaskDetection detect_retask(const RetaskRow& row, const RetaskTarget& target,
                              const std::optional<std::string>& observed_permission_mode) {
  auto refused = [](const char* why) { return RetaskDetection{"refused", why}; };
  auto spawn = [](const char* why) { return RetaskDetection{"spawn_required", why}; };
  if (!row.live) return refused("worker_not_live");
  const std::string substrate = row.substrate.value_or("");
  if (substrate == "thread") {
    // A thread worker is reached by its jiv id; a pane reference would be a second road to it.
    if (row.mux || !row.jiv_id || text::trim(*row.jiv_id, text::Blanks::Unicode).empty())
      return refused("worker_has_no_thread_ref");
  } else if (substrate == "pane") {
    // Pane 0 is the default of an unset reference, so it counts as no pane.
    if (!row.mux || row.mux->session.empty() || row.mux->pane_id == 0) return refused("worker_has_no_mux_ref");
  } else {
    return refused("worker_substrate_unknown");
  }
  if (!nonblank(row.harness_session_id)) return refused("worker_has_no_session_id");
  if (target.permission_mode) {
    // A mode the transcript never showed cannot be promised by a /clear.
    if (!observed_permission_mode) return spawn("permission_mode_unobserved");
    // The wanted mode must equal the one observed, because the steps that follow have none that
    // changes a mode.
    if (*observed_permission_mode != *target.permission_mode) return spawn("permission_mode");
  }
  // The optionals are compared whole, so a row with no recorded account also differs from a named
  // one.
  if (target.account && row.launch_account != target.account) return spawn("account");
  if (target.harness != row.harness) return spawn("harness");
  // An absent target value is replaced by the row's, which then equals itself and passes; only a
  // named, different value forces a spawn.
  if ((target.provider ? target.provider : row.provider) != row.provider) return spawn("provider");
  if ((target.substrate ? target.substrate : row.substrate) != row.substrate) return spawn("substrate");
  // A row that runs a model needs a target that names one; otherwise the new work would silently
  // inherit the old choice.
  if (!nonblank(target.model) && row.model) return spawn("model_unrouted");
  const auto effort = nonblank(target.effort) ? target.effort : row.effort;
  // No fallback to the row's model is needed: the test above lets a blank target model through
  // only when the row has none, so both sides are then empty.
  const auto model = nonblank(target.model) ? target.model : std::nullopt;
  // With a row at gpt-5/high, a target of gpt-5.1 without effort gives gpt-5.1/high and so
  // switch_pending. Execute_retask goes on for both kinds and decides the switch from the status
  // screen.
  if (model == row.model && effort == row.effort) return {"retask_ready", std::nullopt};
  return {"switch_pending", std::nullopt};
}

// The strategy is joined with the ready marker, which sits beside it in the capabilities, so that
// one value carries all the executor needs. An unreadable contract and an unknown harness both
// come back as their message.
Result<TierStrategy, std::string> tier_strategy(std::string_view harness) {
  auto contract = harness_capabilities::HarnessContract::packaged();
  if (!contract) return Err(contract.error().message());
  auto row = contract->capabilities(harness);
  if (!row) return Err(row.error().message());
  const auto& caps = row->get();
  const auto& s = caps.model_switch_strategy;
  return TierStrategy{s.kind, s.tokens, s.effort_labels, s.status_command, s.status_pattern, caps.ready_marker};
}

// The pattern comes from the contract, not from this code, so one that does not compile is treated
// like a screen that does not match. Both named groups must take part; a model without an effort
// is no reading.
std::optional<std::pair<std::string, std::string>> status_tier(const TierStrategy& strategy, std::string_view screen) {
  auto re = regex::Regex::compile(strategy.status_pattern);
  if (!re) return std::nullopt;
  auto m = re->find(screen);
  if (!m || !*m) return std::nullopt;
  auto model = (*m)->group(std::string_view("model"));
  auto effort = (*m)->group(std::string_view("effort"));
  if (!model || !effort) return std::nullopt;
  return std::pair{std::string(*model), std::string(*effort)};
}

std::optional<std::int64_t> menu_delta(std::string_view screen, std::string_view wanted_label) {
  const std::string wanted = folded(wanted_label);
  // An empty label is contained in every row and would match them all.
  if (wanted.empty()) return std::nullopt;
  const auto rows = menu_rows(screen);
  std::vector<const MenuRow*> candidates, exact;
  for (const auto& r : rows) {
    // Containment lets a decorated row such as "Medium (default)" answer to "medium".
    if (text::unicode_lower(r.label).find(wanted) == std::string::npos) continue;
    candidates.push_back(&r);
    if (folded(r.label) == wanted) exact.push_back(&r);
  }
  const MenuRow* chosen = nullptr;
  // A single exact row wins over longer ones: "high" picks "High" over "Extra high". Two identical
  // rows are not decisive and fall through to the length rule, where the strict comparison keeps
  // the earlier of equals.
  if (exact.size() == 1) {
    chosen = exact.front();
  } else {
    // Of several rows that hold the label, the shortest says least beside it.
    for (const auto* c : candidates)
      if (!chosen || c->label.size() < chosen->label.size()) chosen = c;
  }
  if (!chosen) return std::nullopt;
  const MenuRow* cursor = nullptr;
  for (const auto& r : rows)
    if (r.selected) {
      cursor = &r;
      break;
    }
  // Without a marked row there is no starting point to count key presses from.
  if (!cursor) return std::nullopt;
  // The difference of printed numbers stands for key presses, so rows are taken to be numbered in
  // steps of one: from row 2 to row 5 is 3 down. Neither number is negative, so the subtraction
  // cannot overflow.
  return chosen->number - cursor->number;
}

// Json here keeps insertion order, so these lines also fix the key order of each refusal. Every
// progress flag starts at false and is raised only by an override.
Json refused_receipt(std::string_view reason) {
  Json r = Json::object();
  r["status"] = "refused";
  r["cleared"] = false;
  r["session_restamped"] = false;
  r["switch"] = "not_started";
  r["switch_verified"] = false;
  r["target_submit_confirmed"] = false;
  r["reason"] = std::string(reason);
  return r;
}

// Works on its own copy, so one base can serve many refusals. If either side is not an object the
// receipt is returned unchanged.
Json override_receipt(Json receipt, const Json& overrides) {
  if (!receipt.is_object() || !overrides.is_object()) return receipt;
  for (const auto& [k, v] : overrides.items()) receipt[k] = v;
  return receipt;
}

std::optional<Json> transition_receipt(const Json& settled, std::string_view predecessor) {
  // An object passes even when it reports no succession; execute_retask checks its fields one by
  // one.
  if (settled.is_object()) return settled;
  // The predecessor's own id means the session did not change, so it is no transition.
  if (!settled.is_string() || settled.get_ref<const std::string&>() == predecessor) return std::nullopt;
  Json r = Json::object();
  r["classification"] = "succession";
  r["predecessor_session_id"] = std::string(predecessor);
  // A bare id is given the same shape as a full receipt, so the executor needs one set of checks.
  // An empty id gets this far and is turned away there.
  r["current_session_id"] = settled;
  r["registry_rows"] = 1;
  r["lineage_recorded"] = true;
  return r;
}

Result<std::string, TransportFailure> settled_read(const RetaskSeams& seams) {
  // A failed settle ends it here, since a frame read then might show a screen still being drawn.
  if (auto s = seams.settle(); !s) return Err(s.error());
  return seams.read_frame();
}

Result<bool, TransportFailure> walk_menu(const RetaskSeams& seams, std::string_view screen, std::string_view label) {
  auto delta = menu_delta(screen, label);
  // No key has been sent yet, so a missing row leaves the menu as it was.
  if (!delta) return false;
  // The terminal sequences for arrow down and arrow up. For a delta of 0 the loop below sends
  // neither.
  const std::string key = *delta > 0 ? "\x1b[B" : "\x1b[A";
  for (std::int64_t i = 0, n = *delta < 0 ? -*delta : *delta; i < n; ++i) {
    auto sent = seams.send(key, false);
    if (!sent) return Err(sent.error());
    // A send that went unconfirmed is a plain false, which the caller turns into a refusal; only a
    // seam that could not work is an error.
    if (!*sent) return false;
  }
  auto after = settled_read(seams);
  if (!after) return Err(after.error());
  // Confirmed key presses do not prove where the cursor stands, so the fresh screen must show it
  // on the wanted row before Enter goes out. A menu that has vanished gives nothing, which is not
  // 0 either.
  if (menu_delta(*after, label) != std::optional<std::int64_t>(0)) return false;
  return seams.send("", true);
}

// A failed send, read, settle or restamp returns the error itself; whatever the steps decide for
// themselves returns a receipt. Rename and project_tier report through optionals with opposite
// senses: a value from rename is the new name, a value from project_tier is a failure.
Result<Json, TransportFailure> execute_retask(const RetaskRow& row, const RetaskTarget& target, std::string_view node,
                                              const std::string& target_command, const RetaskSeams& seams,
                                              const std::optional<std::string>& observed_permission_mode) {
  const Json base = refused_receipt("refused");
  auto stop = [&](Json overrides) { return override_receipt(base, overrides); };
  auto because = [&](std::string reason, Json more = Json::object()) {
    // The reason is written after the other overrides, so it wins over one already in them.
    Json o = std::move(more);
    o["reason"] = std::move(reason);
    return stop(std::move(o));
  };

  // 1-4: nothing is touched until the retask may start.
  auto strategy = tier_strategy(target.harness);
  if (!strategy) return because(strategy.error());
  if (strategy->kind == "unsupported") return because("unsupported_switch_strategy");
  // No answer, or one that is not an object, does not hold the retask back. An object without
  // "ready" is laid whole over the base, so its extra fields reach the caller and a missing status
  // stays "refused".
  if (auto pre = seams.source_preflight(); pre && pre->is_object()) {
    auto st = pre->find("status");
    if (st == pre->end() || *st != "ready") return stop(*pre);
  }
  const auto decision = detect_retask(row, target, observed_permission_mode);
  // Both kinds end as a refused receipt, and the reason tells the caller which test decided. This
  // comes before the first read, so a worker that needs a spawn costs no pane access.
  if (decision.kind == "refused" || decision.kind == "spawn_required")
    return because(decision.reason.value_or(decision.kind));
  auto frame = seams.read_frame();
  if (!frame) return Err(frame.error());
  if (text::trim(*frame, text::Blanks::Unicode).empty()) return because("pane_frame_unreadable");
  auto verdict = seams.ready_frame(*frame);
  auto nonempty_member = [&](const char* key) -> std::optional<std::string> {
    if (!verdict || !verdict->is_object()) return std::nullopt;
    auto it = verdict->find(key);
    if (it == verdict->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
  };
  // Only the JSON value true counts; 1 or "true" does not.
  const bool matched = verdict && verdict->is_object() && verdict->value("matched", Json(false)) == Json(true);
  const auto rule_id = nonempty_member("rule_id");
  const auto state = nonempty_member("state");
  if (!matched || !rule_id || !state) return because("pane_state_unobserved");
  // Both must agree: an idle state reported by another rule than the harness's ready marker is not
  // enough to send /clear.
  if (*state != "idle" || *rule_id != strategy->ready_marker) return because("pane_not_idle");

  // 5-7: the conversation is cleared and the succession proven.
  auto cleared = seams.send("/clear", true);
  if (!cleared) return Err(cleared.error());
  if (!*cleared) return because("clear_not_confirmed");
  // From here on a refusal must say that the old conversation is gone, which the base receipt
  // denies.
  const Json cleared_only = Json{{"cleared", true}};
  // The fallback is never used, as detect_retask has refused a row without a session id.
  const std::string predecessor = row.harness_session_id.value_or("");
  auto restamped = seams.restamp();
  if (!restamped) return Err(restamped.error());
  auto transition = transition_receipt(*restamped, predecessor);
  if (!transition) return because("session_transition_unconfirmed", cleared_only);
  const Json& tr = *transition;
  // A missing key reads as null here and in the checks below, so an incomplete receipt fails
  // instead of passing by default.
  if (tr.value("classification", Json()) != "succession") {
    auto why = tr.find("reason");
    return because(why != tr.end() && why->is_string() ? why->get<std::string>() : "session_transition_not_succession",
                   cleared_only);
  }
  if (tr.value("predecessor_session_id", Json()) != Json(predecessor))
    return because("clear_predecessor_mismatch", cleared_only);
  const Json current = tr.value("current_session_id", Json());
  // An empty id or the old one would mean that no new session was shown to exist.
  if (!current.is_string() || current.get_ref<const std::string&>().empty() || current == Json(predecessor))
    return because("session_transition_unconfirmed", cleared_only);
  if (tr.value("registry_rows", Json()) != Json(1)) return because("successor_row_count_invalid", cleared_only);
  if (tr.value("lineage_recorded", Json()) != Json(true)) return because("successor_lineage_unrecorded", cleared_only);

  // 8: the worker's new name for the node.
  auto code = naming::verb_code_for(target.verb);
  if (!code) return because(code.error().message(), cleared_only);
  auto name =
      naming::dispatch_agent_name(std::nullopt, *code, node, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  if (!name) return because(name.error().message(), cleared_only);
  auto renamed = seams.rename(*name);
  if (!renamed) return because("registry_rename_refused", Json{{"cleared", true}, {"session_restamped", true}});
  // Carried by the refusals that follow, so the caller learns the new name even when the work was
  // not submitted.
  const Json named = Json{{"cleared", true}, {"session_restamped", true}, {"registry_name", *renamed}};

  // 9-10: the tier the worker runs now, and the one it should.
  auto status_sent = seams.send(strategy->status_command, true);
  if (!status_sent) return Err(status_sent.error());
  if (!*status_sent) return because("status_not_confirmed", named);
  auto status_screen = settled_read(seams);
  if (!status_screen) return Err(status_screen.error());
  auto observed = status_tier(*strategy, *status_screen);
  if (!observed) return because("status_unreadable", named);
  // The observed tier is recorded before any switch, so that a switch that fails later leaves the
  // registry with what the screen showed.
  if (seams.project_tier(observed->first, observed->second)) return because("registry_projection_failed", named);
  const std::string want_model = nonblank(target.model) ? *target.model : observed->first;
  // An effort left out keeps what the screen shows, not what the row says, as the row may be out
  // of date.
  const std::string want_effort = nonblank(target.effort) ? *target.effort : observed->second;
  std::string switch_word = "skipped_same_tier";

  // Decided by the screen alone, so a row that looked ready can still be switched, and one marked
  // pending can turn out to need nothing.
  if (want_model != observed->first || want_effort != observed->second) {
    // 11: the switch, typed directly or walked through the model menu.
    if (strategy->kind == "direct") {
      // Each token is one line, submitted on its own once its placeholders are filled; a line with
      // no placeholder goes out as it is.
      for (const auto& token : strategy->tokens) {
        std::string line = token;
        for (auto [ph, value] : {std::pair<std::string, std::string>{"{model}", want_model}, {"{effort}", want_effort}})
          for (std::size_t at; (at = line.find(ph)) != std::string::npos;) line.replace(at, ph.size(), value);
        auto sent = seams.send(line, true);
        if (!sent) return Err(sent.error());
        if (!*sent) return because("switch_not_confirmed", named);
      }
    } else {
      // Only the first token is used here, to open the menu; the check keeps front() off an empty
      // list.
      if (strategy->tokens.empty()) return because("switch_not_confirmed", named);
      auto opened = seams.send(strategy->tokens.front(), true);
      if (!opened) return Err(opened.error());
      if (!*opened) return because("switch_not_confirmed", named);
      auto menu = settled_read(seams);
      if (!menu) return Err(menu.error());
      auto model_row = walk_menu(seams, *menu, want_model);
      if (!model_row) return Err(model_row.error());
      if (!*model_row) return because("model_row_missing", named);
      // The menu shows a label, not the effort's own word: "xhigh" is looked up as "Extra high".
      // By now the model row has been chosen, yet the receipt still says not_started, since no
      // complete switch can be claimed.
      auto label = strategy->effort_labels.find(want_effort);
      if (label == strategy->effort_labels.end()) return because("effort_label_missing", named);
      auto effort_menu = settled_read(seams);
      if (!effort_menu) return Err(effort_menu.error());
      auto effort_row = walk_menu(seams, *effort_menu, label->second);
      if (!effort_row) return Err(effort_row.error());
      if (!*effort_row) return because("effort_row_missing", named);
    }
    // 12: the switch proven by the status screen.
    switch_word = "switched";
    Json switched = named;
    switched["switch"] = "switched";
    auto again = seams.send(strategy->status_command, true);
    if (!again) return Err(again.error());
    if (!*again) return because("post_switch_status_not_confirmed", switched);
    auto after = settled_read(seams);
    if (!after) return Err(after.error());
    auto now_tier = status_tier(*strategy, *after);
    // The words must match exactly, and both of them; a switch that moved only the model is a
    // mismatch.
    if (!now_tier || now_tier->first != want_model || now_tier->second != want_effort)
      return because("post_switch_status_mismatch", switched);
    if (seams.project_tier(want_model, want_effort)) return because("registry_projection_failed", switched);
  }

  // 13: the new work.
  auto submitted = seams.send(target_command, true);
  if (!submitted) return Err(submitted.error());
  if (!*submitted) {
    Json o = named;
    o["switch"] = switch_word;
    // True on both roads here: either the observed tier was already the wanted one, or the second
    // status screen proved it.
    o["switch_verified"] = true;
    return because("target_submit_not_confirmed", o);
  }
  // Built afresh rather than over the base, so a success has no reason key and its own key order.
  Json done = Json::object();
  done["status"] = "retasked";
  done["cleared"] = true;
  done["session_restamped"] = true;
  done["switch"] = switch_word;
  done["switch_verified"] = true;
  done["target_submit_confirmed"] = true;
  done["registry_name"] = *renamed;
  done["source_session_id"] = predecessor;
  done["current_session_id"] = current;
  done["transition"] = "succession";
  // The checks above let through only 1 and true, so constants serve here.
  done["registry_rows"] = 1;
  done["lineage_recorded"] = true;
  return done;
}

}  // namespace jiv::retask
