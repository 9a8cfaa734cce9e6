// The rules a decoded row, probe or journey must pass before the contract loads.
// Each check returns its one message; the first broken rule wins.

#include <algorithm>

#include <fmt/format.h>

#include "base/regex/regex_engine.h"
#include "harness/capabilities/harness_capabilities.h"
#include "harness/manifest/manifest.h"

namespace jiv::harness_capabilities {
namespace {

// Contract patterns are compiled in the system's one dialect; an instrument's pattern
// runs under the engine's match limit against its control text.
Result<regex::Regex, regex::RegexError> compile(std::string_view pattern) { return regex::Regex::compile(pattern); }

// The leftmost match of the pattern in the text, if any. A search that cannot be
// decided within the match limit is an error: counting it as "no match" would let
// a pattern that may well match its control pass the check.
Result<std::optional<std::string>, regex::RegexError> first_match(const regex::Regex& re, std::string_view text) {
  JIV_ASSIGN_OR_RETURN(auto m, re.find(text));
  if (!m) return std::optional<std::string>();
  return std::optional<std::string>(std::string(m->str()));
}

// Compares exactly and case-sensitively, over anything with begin and end. An empty word is found
// only where the set holds an empty element, which is how check_resume_forms spots empty tokens.
template <class C>
bool contains(const C& set, std::string_view word) {
  return std::find(std::begin(set), std::end(set), word) != std::end(set);
}

bool is_key_token(std::string_view t) { return contains(KEY_TOKENS, t); }

bool ends_with(std::string_view s, std::string_view tail) {
  // The size test comes first because the unsigned subtraction would wrap for a tail longer than
  // the text. For "interactive_resume" and "resume" the comparison starts at 18 - 6 = 12.
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Plain words of a probe authority: what an argv element needs no shell for.
bool plain_word(std::string_view w) {
  // all_of is true for an empty range, so an empty word has to be refused here. split_spaces
  // yields one for a doubled or trailing space.
  if (w.empty()) return false;
  return std::all_of(w.begin(), w.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_.,:=+/@%").find(c) != std::string_view::npos;
  });
}

// Keeps empty pieces: n spaces give n + 1 words, so "{bin}  --help" becomes "{bin}", "" and
// "--help", and an empty text gives one empty word. Tabs do not split. The words are views and
// must not outlive the text behind s.
std::vector<std::string_view> split_spaces(std::string_view s) {
  std::vector<std::string_view> words;
  size_t start = 0;
  while (true) {
    size_t sp = s.find(' ', start);
    words.push_back(s.substr(start, sp == std::string_view::npos ? sp : sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  return words;
}

// A declared authority is run by the conformance reader as an argv: the harness's own
// program, then words that carry no shell meaning.
bool authority_is_argv(std::string_view authority) {
  auto words = split_spaces(authority);
  // The first word must be exactly {bin}, so an authority cannot start another program such as sh.
  // A lone {bin} passes, since all_of then has nothing left to check.
  if (words.empty() || words[0] != "{bin}") return false;
  return std::all_of(words.begin() + 1, words.end(), plain_word);
}

}  // namespace

// Builds the argv to run, with {bin} replaced by the given program. It checks nothing itself and
// relies on validate_instrument having accepted the authority, which leaves {bin} in first place
// only. A program path with a space stays one element, because the replacement happens after the
// split.
std::vector<std::string> probe_authority_argv(std::string_view authority, std::string_view bin) {
  std::vector<std::string> argv;
  for (auto w : split_spaces(authority)) argv.emplace_back(w == "{bin}" ? bin : w);
  return argv;
}

// Returns nothing when the instrument passes, else the message for the first broken rule: kind,
// missing fields, surplus fields, then for a declared one the authority, the pattern's syntax and
// its behaviour on the control text.
std::optional<std::string> validate_instrument(std::string_view path, std::string_view kind, std::string_view authority,
                                               std::string_view pattern, std::string_view control,
                                               std::string_view marker, std::string_view reason) {
  struct F {
    const char* name;
    std::string_view value;
  };
  const F a{"authority", authority}, p{"pattern", pattern}, c{"control", control}, m{"marker", marker},
      r{"reason", reason};
  // Each branch puts all five fields in one list or the other, so a new field has to be placed for
  // every kind. The order inside a list decides which field is named first.
  std::vector<F> needs, forbids;
  if (kind == "declared") {
    needs = {a, p, c};
    forbids = {m, r};
  } else if (kind == "behavioral") {
    needs = {m};
    forbids = {a, p, c, r};
  } else if (kind == "unprobeable") {
    needs = {r};
    forbids = {a, p, c, m};
  } else {
    return fmt::format("instrument {}: unknown kind {}", harness_capabilities::quoted(path),
                       harness_capabilities::quoted(kind));
  }
  for (const auto& f : needs)
    if (f.value.empty())
      return fmt::format("instrument {}: kind {} needs {}", harness_capabilities::quoted(path),
                         harness_capabilities::quoted(kind), f.name);
  for (const auto& f : forbids)
    if (!f.value.empty())
      return fmt::format("instrument {}: kind {} must not carry {}", harness_capabilities::quoted(path),
                         harness_capabilities::quoted(kind), f.name);
  if (kind != "declared") return std::nullopt;
  if (!authority_is_argv(authority))
    return fmt::format(
        "instrument {}: authority {} must be {{bin}} followed by plain words (letters, digits "
        "and - _ . , : = + / @ %); it is run as argv with no shell",
        harness_capabilities::quoted(path), harness_capabilities::quoted(authority));
  auto code = compile(pattern);
  if (!code)
    return fmt::format("instrument {}: invalid pattern: {}", harness_capabilities::quoted(path),
                       code.error().message());
  auto hit = first_match(*code, control);
  if (!hit)
    return fmt::format("instrument {}: pattern {} cannot be checked against its control text: {}",
                       harness_capabilities::quoted(path), harness_capabilities::quoted(pattern),
                       hit.error().message());
  // This tests the optional, not the text in it, so a zero-length match counts too: x* matches
  // "abc" with an empty string and is refused.
  if (*hit)
    return fmt::format(
        "instrument {}: pattern {} matches its own control text {}; a reader that cannot reject "
        "its control cannot report absence. Write a pattern that discriminates, or declare the "
        "field unprobeable with the reason",
        harness_capabilities::quoted(path), harness_capabilities::quoted(pattern), harness_capabilities::quoted(**hit));
  return std::nullopt;
}

// Checks in a fixed order: kind, empty tokens and labels, brace syntax, placeholder names, then
// the rules of the kind itself. The early steps apply to an unsupported strategy as well.
Result<void, ContractError> validate_model_switch_strategy(std::string_view harness, const ModelSwitchStrategy& s) {
  auto refuse = [&](std::string_view detail) -> Result<void, ContractError> {
    return Err(field_error(harness, "model_switch_strategy", detail));
  };
  static constexpr std::array<std::string_view, 5> efforts = {"low", "medium", "high", "xhigh", "max"};
  if (s.kind != "direct" && s.kind != "menu_walk" && s.kind != "unsupported") return refuse("unknown kind");
  for (const auto& t : s.tokens)
    if (t.empty()) return refuse("malformed tokens or effort labels");
  for (const auto& [k, label] : s.effort_labels)
    if (!contains(efforts, k) || label.empty()) return refuse("malformed tokens or effort labels");

  // A placeholder is `{name}` with no brace inside; whatever braces remain once
  // every placeholder is taken out make the token malformed.
  std::vector<std::string> names;
  // Names from every token go into one list in reading order, which lets the later rules count and
  // order them across token borders.
  for (const auto& t : s.tokens) {
    std::string rest;
    size_t i = 0;
    while (i < t.size()) {
      if (t[i] == '{') {
        size_t j = t.find_first_of("{}", i + 1);
        // The next brace must be a closing one with at least one character before it. For
        // "{{model}}" the brace at 0 meets another opening brace and goes to rest, the one at 1
        // closes at 7 and yields model, and the one at 8 joins rest, which is then "{}" and
        // malformed.
        if (j != std::string::npos && t[j] == '}' && j > i + 1) {
          names.push_back(t.substr(i + 1, j - i - 1));
          i = j + 1;
          continue;
        }
      }
      rest += t[i++];
    }
    if (rest.find_first_of("{}") != std::string::npos) return refuse("malformed placeholder");
  }
  // Names are judged only after every token is scanned, so malformed braces in a later token are
  // reported before an unknown name in an earlier one.
  for (const auto& n : names)
    if (n != "model" && n != "effort" && n != "effort_label") return refuse("unknown placeholder");

  if (s.kind == "unsupported") {
    if (!s.tokens.empty() || !s.effort_labels.empty() || !s.status_command.empty() || !s.status_pattern.empty())
      return refuse("unsupported strategy has executable data");
    // Leaves before the status checks below, which would refuse the empty command that this kind
    // must have.
    return {};
  }
  if (s.status_command.empty() || s.status_command.front() != '/') return refuse("missing status command");
  auto code = compile(s.status_pattern);
  if (!code) return refuse("invalid status pattern: " + code.error().message());
  auto groups = code->group_names();
  if (!contains(groups, "model") || !contains(groups, "effort"))
    return refuse("status pattern needs model and effort groups");

  auto count = [&](std::string_view n) { return std::count(names.begin(), names.end(), n); };
  if (s.kind == "direct") {
    // The two placeholders may come in either order and share a token, as in "/model {model}
    // {effort}", but each must occur exactly once. Labels are refused, since direct has no
    // {effort_label} to fill.
    if (count("model") != 1 || count("effort") != 1 || count("effort_label") != 0 || !s.effort_labels.empty())
      return refuse("direct needs model and effort placeholders");
    return {};
  }
  auto pos = [&](std::string_view n) { return std::find(names.begin(), names.end(), n); };
  // The positions mean something only because the counts before them have shown one of each name;
  // find would otherwise give the end iterator.
  bool ordered =
      count("model") == 1 && count("effort") == 0 && count("effort_label") == 1 && pos("model") < pos("effort_label");
  // Map keys are distinct and each was checked against efforts above, so an equal size proves that
  // every effort has a label.
  bool all_labels = s.effort_labels.size() == efforts.size();
  if (!ordered || !all_labels) return refuse("menu_walk needs ordered model and effort targets");
  return {};
}

namespace {

using Check = Result<void, ContractError>;

Check refuse(std::string_view harness, std::string_view field, std::string_view detail) {
  return Err(field_error(harness, field, detail));
}

// Reports the first bad entry in key order, so compact comes before goal_set. An empty map passes.
// Method and proof only have to be non-empty.
Check check_provider_actions(std::string_view harness, const HarnessCapabilities& row) {
  for (const auto& [name, a] : row.provider_actions) {
    if (name != "goal_get" && name != "goal_set" && name != "compact")
      return refuse(harness, "provider_actions", "unknown action " + harness_capabilities::quoted(name));
    if (a.transport != "app-server" || a.method.empty() || a.proof.empty())
      return refuse(harness, "provider_actions." + name,
                    "needs the implemented app-server transport, method, and proof");
  }
  return {};
}

Check check_feature_claims(std::string_view harness, const HarnessCapabilities& row) {
  for (const auto& [key, claim] : row.features) {
    if (!contains(FEATURE_KEYS, key))
      return refuse(harness, "features", "unknown feature key " + harness_capabilities::quoted(key));
    if (!contains(FEATURE_STATES, claim.state))
      return refuse(harness, "features." + key, "unknown state " + harness_capabilities::quoted(claim.state));
  }
  return {};
}

// The rules of the harness's built-in readiness manifest, which the row's rule
// references, permission responses and ready marker must name.
Result<std::vector<manifest::ManifestRule>, ContractError> bundled_manifest_rules(std::string_view harness) {
  // Loading has three outcomes: an error, success without a manifest, and success with one. The
  // first two are reported under ready_marker, even when the row declares its marker unsupported.
  auto loaded = manifest::load_manifest(harness);
  if (!loaded) return Err(field_error(harness, "ready_marker", loaded.error().message()));
  if (!*loaded) return Err(field_error(harness, "ready_marker", "no bundled manifest"));
  return std::move((*loaded)->rules);
}

bool has_rule(const std::vector<manifest::ManifestRule>& rules, std::string_view id, std::string_view state) {
  return std::any_of(rules.begin(), rules.end(),
                     [&](const manifest::ManifestRule& r) { return r.id == id && r.state == state; });
}

Check check_manifest_rule_refs(std::string_view harness, const HarnessCapabilities& row,
                               const std::vector<manifest::ManifestRule>& rules) {
  for (const auto& ref : row.manifest_rules) {
    // The state is tested before the lookup, so a reference to a working rule is refused for its
    // state even if the manifest has that rule.
    if (ref.state != "blocked" && ref.state != "idle")
      return refuse(
          harness, "manifest_rules",
          "state " + harness_capabilities::quoted(ref.state) + " is not declarable here; use idle or blocked");
    if (!has_rule(rules, ref.id, ref.state))
      return refuse(harness, "manifest_rules",
                    "unknown manifest rule " + harness_capabilities::quoted(ref.id) + "/" +
                        harness_capabilities::quoted(ref.state));
  }
  return {};
}

Check check_permission_responses(std::string_view harness, const HarnessCapabilities& row,
                                 const std::vector<manifest::ManifestRule>& rules) {
  const auto& pr = row.permission_response;
  // Three entries plus the presence of all three names leave no room for a fourth or a misspelt
  // one.
  bool exact = pr.size() == 3 && pr.count("allow_once") && pr.count("allow_always") && pr.count("deny");
  if (!exact) return refuse(harness, "permission_response", "needs all three actions");
  for (const auto& [action, resp] : pr) {
    // Keys and rule ids are checked on unsupported responses too; those may merely leave the keys
    // empty. A supported response needs at least one key, while its list of rule ids may be empty.
    for (const auto& k : resp.keys)
      if (!is_key_token(k)) return refuse(harness, "permission_response", "bad keys for " + action);
    if (resp.supported && (resp.keys.empty() || std::any_of(resp.rule_ids.begin(), resp.rule_ids.end(),
                                                            [](const std::string& id) { return id.empty(); })))
      return refuse(harness, "permission_response", "empty supported " + action);
    for (const auto& id : resp.rule_ids)
      if (!has_rule(rules, id, "blocked"))
        return refuse(harness, "permission_response",
                      action + " names unknown blocked rule " + harness_capabilities::quoted(id));
  }
  return {};
}

Check check_ready_marker(std::string_view harness, const HarnessCapabilities& row,
                         const std::vector<manifest::ManifestRule>& rules) {
  // An unsupported marker ends the check before ready_rule_ids is looked at. Any other marker must
  // be listed there and also be an idle rule of the manifest; a blocked rule cannot stand for
  // readiness.
  if (row.ready_marker == "unsupported") return {};
  if (!contains(row.ready_rule_ids, row.ready_marker))
    return refuse(harness, "ready_marker", "unknown rule " + harness_capabilities::quoted(row.ready_marker));
  if (!has_rule(rules, row.ready_marker, "idle"))
    return refuse(harness, "ready_marker",
                  "unknown positive manifest rule " + harness_capabilities::quoted(row.ready_marker));
  return {};
}

Check check_submit_contract(std::string_view harness, const HarnessCapabilities& row) {
  if (row.send_keys_enter_delay_ms < 0) return refuse(harness, "send_keys_enter_delay_ms", "must be non-negative");
  // The empty test is needed because all_of accepts an empty list.
  if (row.submit_keys.empty() || !std::all_of(row.submit_keys.begin(), row.submit_keys.end(),
                                              [](const std::string& k) { return is_key_token(k); }))
    return refuse(harness, "submit_keys", "invalid key token");
  // A row whose only submit key is unsupported must have delay 0; one with a real key may carry
  // any non-negative delay.
  if (row.submit_keys == std::vector<std::string>{"unsupported"} && row.send_keys_enter_delay_ms != 0)
    return refuse(harness, "send_keys_enter_delay_ms", "an unsupported submit contract cannot carry a nonzero delay");
  return {};
}

Check check_resume_forms(std::string_view harness, const HarnessCapabilities& row) {
  static const std::array<std::string_view, 5> lanes = {"headless_create", "headless_resume", "interactive_attach",
                                                        "interactive_create", "interactive_resume"};
  const auto& forms = row.resume_strategy.forms;
  bool exact = forms.size() == lanes.size() && std::all_of(lanes.begin(), lanes.end(), [&](std::string_view l) {
                 return forms.count(std::string(l)) > 0;
               });
  if (!exact) return refuse(harness, "resume_strategy", "needs every session lane");
  for (const auto& [name, form] : forms) {
    auto has_token = [&](std::string_view t) { return contains(form.tokens, t); };
    bool unsupported = form.kind == "unsupported";
    bool known_kind = form.kind == "flag" || form.kind == "subcommand" || form.kind == "session_flag" || unsupported;
    // Tokens are compared whole, so {session_id} must be a token of its own:
    // "--resume={session_id}" does not satisfy the rule. The suffix test covers headless_resume
    // and interactive_resume. An unsupported form is excused from the id but must have no tokens.
    bool bad = !known_kind || contains(form.tokens, "") || (unsupported && !form.tokens.empty()) ||
               (ends_with(name, "resume") && !unsupported && !has_token("{session_id}"));
    if (bad) return refuse(harness, "resume_strategy", "malformed " + name);
    // Attaching accepts either id, while the resume lanes take {session_id} alone.
    if (name == "interactive_attach" && !unsupported && !has_token("{session_id}") && !has_token("{short_id}"))
      return refuse(harness, "resume_strategy", name + " drops its attach id");
  }
  return {};
}

Check check_loop_participation(std::string_view harness, const HarnessCapabilities& row) {
  const auto& lp = row.loop_participation;
  if (lp != "native" && lp != "none" && lp != "extension")
    return refuse(harness, "loop_participation", "unknown member");
  if (!row.beat.empty() && row.beat != "loop" && row.beat != "goal" && row.beat != "schedule" && row.beat != "daemon")
    return refuse(harness, "beat", "unknown member");
  if (!row.loop_extension.empty() && lp != "extension")
    return refuse(harness, "loop_extension", "only an extension harness may name a loop artifact");
  return {};
}

// Works in three passes: each declared job on its own, then the presence of all four, then the ban
// on missing jobs in a wired row. The last pass relies on any_supported from the first and on the
// presence shown by the second, without which at() could throw.
Check check_hook_jobs(std::string_view harness, const HarnessCapabilities& row) {
  static const std::array<std::string, 4> jobs = {"lead_guard", "lead_reinject", "session_state", "event_rules"};
  bool any_supported = false;
  for (const auto& [name, job] : row.hooks) {
    if (!contains(jobs, name))
      return refuse(harness, "hooks",
                    "unknown hook job " + harness_capabilities::quoted(name) +
                        "; declared jobs are lead_guard, lead_reinject, session_state "
                        "and event_rules");
    if (job.state == "supported") {
      any_supported = true;
      if (job.via.empty())
        return refuse(harness, "hooks." + name + ".via", "a supported job names the files that implement it");
    } else if (job.state == "missing" || job.state == "impossible") {
      if (job.reason.empty())
        return refuse(harness, "hooks." + name + ".reason",
                      "a " + harness_capabilities::quoted(job.state) + " job names its reason");
    } else {
      return refuse(
          harness, "hooks." + name + ".state",
          "unknown state " + harness_capabilities::quoted(job.state) + "; use supported, impossible or missing");
    }
  }
  // Walks jobs rather than the map, so the first absent job is named in the order of that list: a
  // row with no hooks is reported for lead_guard.
  for (const auto& name : jobs)
    if (!row.hooks.count(name)) return refuse(harness, "hooks." + name, "every row declares every hook job");
  const auto& lp = row.loop_participation;
  // One supported job makes a row wired, even when loop_participation is none. An unwired row may
  // leave all four jobs missing, with a reason for each.
  bool wired = lp == "native" || (lp == "extension" && !row.loop_extension.empty()) || any_supported;
  if (wired)
    for (const auto& name : jobs)
      if (row.hooks.at(name).state == "missing")
        return refuse(harness, "hooks." + name,
                      "missing is refused on a wired row: declare supported with its via, or "
                      "impossible with the measured reason");
  return {};
}

Check check_stop_and_remove(std::string_view harness, const HarnessCapabilities& row) {
  if (row.stop_strategy != "registry-noop" && row.stop_strategy != "claude-short-id")
    return refuse(harness, "stop_strategy", "unknown strategy");
  if (row.remove_strategy != "registry-only" && row.remove_strategy != "claude-short-id" &&
      row.remove_strategy != "codex-session-index")
    return refuse(harness, "remove_strategy", "unknown strategy");
  return {};
}

Check check_session_binding(std::string_view harness, const HarnessCapabilities& row) {
  static const std::array<std::string_view, 7> strategies = {"preassigned",
                                                             "unsupported",
                                                             "store-lookup",
                                                             "rollout-fd-or-daemon",
                                                             "callee-minted-read-back",
                                                             "caller-assigned-cwd-scoped",
                                                             "preassigned-or-session-start"};
  const auto& b = row.session_binding;
  // A zero timeout is refused only where the binding is required.
  if (!contains(strategies, b.strategy) || (b.required && b.timeout_ms == 0))
    return refuse(harness, "session_binding", "invalid strategy");
  return {};
}

Check check_conversion(std::string_view harness, const HarnessCapabilities& row) {
  // A row without a conversion passes. The two groups below are opposites: unsupported needs a
  // refusal and must not preserve the id, while the three supported strategies need a preserved id
  // and no refusal.
  if (!row.conversion) return {};
  const auto& c = *row.conversion;
  if (c.strategy == "unsupported") {
    if (c.refusal.empty())
      return refuse(harness, "conversion.refusal", "an unsupported conversion must name its refusal");
    if (c.preserves_id)
      return refuse(harness, "conversion.preserves_id", "an unsupported conversion cannot preserve the id");
  } else if (c.strategy == "keeper-rebind" || c.strategy == "server-resume" || c.strategy == "client-resume") {
    if (!c.refusal.empty() || !c.preserves_id)
      return refuse(harness, "conversion", "a supported conversion preserves the id and carries no refusal");
  } else {
    return refuse(harness, "conversion.strategy", "unknown strategy");
  }
  return {};
}

}  // namespace

// Returns the first refusal, as JIV_TRY leaves the function on an error. Moving a line therefore
// changes which message a row with several faults gets.
Result<void, ContractError> validate_row(std::string_view harness, const HarnessCapabilities& row) {
  JIV_TRY(check_provider_actions(harness, row));
  JIV_TRY(check_feature_claims(harness, row));
  // Loaded after the two checks that need no manifest and before the three that share this copy by
  // reference. A harness name without a manifest stops here, whatever the rest of the row holds.
  JIV_ASSIGN_OR_RETURN(const auto rules, bundled_manifest_rules(harness));
  JIV_TRY(check_manifest_rule_refs(harness, row, rules));
  JIV_TRY(check_permission_responses(harness, row, rules));
  JIV_TRY(check_ready_marker(harness, row, rules));
  JIV_TRY(check_submit_contract(harness, row));
  JIV_TRY(check_resume_forms(harness, row));
  JIV_TRY(validate_model_switch_strategy(harness, row.model_switch_strategy));
  JIV_TRY(check_loop_participation(harness, row));
  JIV_TRY(check_hook_jobs(harness, row));
  JIV_TRY(check_stop_and_remove(harness, row));
  JIV_TRY(check_session_binding(harness, row));
  JIV_TRY(check_conversion(harness, row));
  return {};
}

}  // namespace jiv::harness_capabilities
