/*
 * Resolves merge, review, notification, reaping and sandbox settings from the candidate files,
 * reading them afresh for each lookup. Three search rules are in use, and they differ in what a
 * bad value does. first_typed passes over misfits and broken files; config_lookup getters take the
 * value found for the key and use a default if it doesn't fit; the hand-written loops for
 * auto-merge and the sandbox stop with false on a bad value, so that a later file can't grant what
 * an earlier one garbled.
 */
#include "config/agents_config/agents_settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <functional>

#include <fmt/format.h>

#include "base/text/text.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::agents_config {

namespace {

// How one candidate file reads: absent, present but unusable, or a document.
struct CandidateDoc {
  // The states are kept apart because callers treat them differently: auto_merge_enabled goes past
  // a missing file but stops at an unreadable one. `root` is filled for ok alone.
  enum class State { missing, unreadable, unparsable, ok } state = State::missing;
  std::optional<ConfigValue> root;
};

CandidateDoc load_candidate(const fs::path& p) {
  struct stat st {};
  // Only ENOENT counts as missing. After another stat failure, such as a denied permission, the
  // read is still tried, and its failure reports the file as unreadable and not as absent.
  if (::stat(p.c_str(), &st) != 0 && errno == ENOENT) return {};
  auto text = safe_read::read_regular(p, safe_read::kConfigCap);
  if (!text) return {CandidateDoc::State::unreadable, std::nullopt};
  auto doc = parse_document(*text);
  if (!doc) return {CandidateDoc::State::unparsable, std::nullopt};
  return {CandidateDoc::State::ok, std::move(doc)};
}

// The result points into `doc`, which must outlive it.
const ConfigValue* value_at(const ConfigValue& doc, const KeyPath& key) {
  const ConfigValue* cur = &doc;
  for (const auto& k : key) {
    cur = cur->get(k);
    if (!cur) return nullptr;
  }
  return cur;
}

std::string trim_u(const std::string& s) { return std::string(text::trim(s, text::Blanks::Unicode)); }

std::string lower_ascii(std::string s) {
  // The cast matters: std::tolower is undefined for negative values, which bytes above 127 are
  // where char is signed.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Form 1: the first file whose value converts decides; a misfit is passed over.
template <class T>
std::optional<T> first_typed(const fs::path& dir, const KeyPath& key,
                             const std::function<std::optional<T>(const ConfigValue&)>& conv) {
  for (const auto& c : config_candidates(dir)) {
    // `d` lasts for one pass, so `conv` must return a copy and not a pointer into the document.
    auto d = load_candidate(c);
    if (d.state != CandidateDoc::State::ok) continue;
    if (const ConfigValue* v = value_at(*d.root, key))
      if (auto r = conv(*v)) return r;
  }
  return std::nullopt;
}

std::optional<bool> bool_kind(const ConfigValue& v) { return v.as_bool(); }
std::optional<std::int64_t> int_kind(const ConfigValue& v) { return v.as_integer(); }

// Drops elements that are not text and keeps the order of the rest: ["a", 3, "b"] gives a and b.
std::vector<std::string> text_elements(const ConfigArray& a) {
  std::vector<std::string> out;
  for (const auto& e : a)
    if (auto s = e.as_string()) out.push_back(*s);
  return out;
}

std::string posture_refusal(const std::string& description) {
  return fmt::format(
      "auto-merge refused: review.posture resolves to {}, below the merge floor self_review (rank 3). A merge needs "
      "at least one real final-head code review. Remedy: set a real review posture, e.g. `jiv config set "
      "review.posture self_review --local`.",
      description);
}

}  // namespace

bool auto_merge_enabled(const fs::path& dir) {
  for (const auto& c : config_candidates(dir)) {
    auto d = load_candidate(c);
    if (d.state == CandidateDoc::State::missing) continue;
    // A present file that can't be read or parsed turns auto-merge off at once; going on could let
    // a later file enable it.
    if (d.state != CandidateDoc::State::ok) return false;
    const ConfigValue* am = d.root->get("auto_merge");
    if (!am) continue;
    // A missing table or key passes to the next file, but an auto_merge that is not a table ends
    // the search with false.
    if (!am->is_table()) return false;
    const ConfigValue* v = am->get("enabled");
    if (!v) continue;
    if (auto b = v->as_bool()) return *b;
    // 1 is the sole integer that enables; 2 gives false.
    if (auto i = v->as_integer()) return *i == 1;
    if (auto s = v->as_string()) {
      // Text is trimmed and lower-cased first, so " Yes " enables while "enabled" does not.
      std::string t = lower_ascii(trim_u(*s));
      return t == "1" || t == "on" || t == "yes" || t == "true";
    }
    return false;
  }
  return false;
}

std::string auto_merge_strategy(const fs::path& dir) {
  auto s = first_typed<std::string>(dir, {"auto_merge", "merge_strategy"}, [](const ConfigValue& v) {
    return v.as_string() ? std::optional<std::string>(trim_u(*v.as_string())) : std::nullopt;
  });
  // The word is checked after the search has ended. An unknown word in the first file therefore
  // gives "merge" even if a later file says "squash". Case counts.
  if (s && (*s == "merge" || *s == "squash" || *s == "rebase")) return *s;
  return "merge";
}

bool auto_merge_grant_dispatches(const fs::path& dir) {
  for (const auto& c : config_candidates(dir)) {
    auto d = load_candidate(c);
    if (d.state == CandidateDoc::State::missing) continue;
    if (d.state != CandidateDoc::State::ok) return false;
    const ConfigValue* am = d.root->get("auto_merge");
    if (am && am->is_table()) {
      // Within a file `grant` outranks dispatch.auto_merge. Whatever its kind, its presence
      // settles the answer, and only the text "dispatch" gives true.
      if (const ConfigValue* g = am->get("grant")) {
        auto s = g->as_string();
        return s && trim_u(*s) == "dispatch";
      }
    }
    const ConfigValue* disp = d.root->get("dispatch");
    if (disp && disp->is_table()) {
      // Reached when this file has no grant. A value that is not a boolean gives false and ends
      // the search too.
      if (const ConfigValue* a = disp->get("auto_merge")) return a->as_bool().value_or(false);
    }
  }
  return false;
}

bool auto_merge_require_fresh_ci(const fs::path& dir) {
  return first_typed<bool>(dir, {"auto_merge", "require_fresh_ci"}, bool_kind).value_or(true);
}

std::optional<std::string> automerge_posture_floor_block_reason(const fs::path& dir) {
  auto posture = first_typed<std::string>(dir, {"review", "posture"}, [](const ConfigValue& v) {
    return v.as_string() ? std::optional<std::string>(trim_u(*v.as_string())) : std::nullopt;
  });
  // A stated posture settles the matter; the other review keys are used to infer one just when no
  // file holds a posture text.
  if (posture) {
    if (*posture == "no_review") return posture_refusal("no_review (rank 1)");
    if (*posture == "tests_pass") return posture_refusal("tests_pass (rank 2)");
    return std::nullopt;
  }
  bool self_review = first_typed<bool>(dir, {"review", "self_review_required"}, bool_kind).value_or(true);
  auto arr = [](const ConfigValue& v) {
    return v.as_array() ? std::optional<ConfigArray>(*v.as_array()) : std::nullopt;
  };
  auto apps = first_typed<ConfigArray>(dir, {"review", "github_apps"}, arr);
  auto peers = first_typed<ConfigArray>(dir, {"review", "peers"}, arr);
  // The order of these checks matters. Configured peers pass first; then an explicitly empty
  // github_apps refuses even though self_review is true by default. An absent github_apps is
  // different from an empty one: it passes as long as self_review holds.
  if (peers && !peers->empty()) return std::nullopt;
  if (apps && apps->empty()) return posture_refusal("tests_pass (rank 2, inferred from github_apps=[])");
  if (self_review || (apps && !apps->empty())) return std::nullopt;
  // Left over are the cases with self_review false, no peers and no github_apps list.
  return posture_refusal("no_review (rank 1, inferred from self_review_required=false)");
}

// Gives nothing for blank text and for arrays or tables, so callers can drop such entries.
std::optional<std::string> review_login_scalar(const ConfigValue& v) {
  if (auto s = v.as_string()) {
    std::string t = trim_u(*s);
    if (t.empty()) return std::nullopt;
    return t;
  }
  if (auto i = v.as_integer()) return std::to_string(*i);
  if (auto f = v.as_float()) {
    std::string t = fmt::format("{}", *f);
    // Large values print with an exponent, which is no login. 1e20 is reprinted in fixed form as
    // 100000000000000000000.000000, then loses its trailing zeros and the point.
    if (t.find_first_of("eE") != std::string::npos) {
      t = fmt::format("{:f}", *f);
      while (!t.empty() && t.back() == '0') t.pop_back();
      if (!t.empty() && t.back() == '.') t.pop_back();
    }
    // Makes a whole float read like the integer: 12.0 gives 12.
    if (t.size() > 2 && t.ends_with(".0")) t.resize(t.size() - 2);
    return t;
  }
  if (auto b = v.as_bool()) return std::string(*b ? "true" : "false");
  return std::nullopt;
}

std::vector<std::string> review_optional_apps(const fs::path& dir) {
  auto v = config_lookup(dir, {"review", "optional_apps"});
  std::vector<std::string> out;
  if (!v) return out;
  // A bare scalar is accepted as a list of one.
  if (auto a = v->as_array()) {
    for (const auto& e : *a)
      if (auto l = review_login_scalar(e)) out.push_back(*l);
  } else if (auto l = review_login_scalar(*v)) {
    out.push_back(*l);
  }
  return out;
}

std::vector<std::string> visual_paint_paths(const fs::path& dir) {
  auto v = config_lookup(dir, {"merge", "visual_paint_paths"});
  if (!v) return {};
  // A single text becomes a list of one path, taken as written without trimming.
  if (auto s = v->as_string()) return {*s};
  if (auto a = v->as_array()) return text_elements(*a);
  return {};
}

std::vector<std::string> notify_signals(const fs::path& dir) {
  // The first array decides even when empty, so an empty list in a nearer file silences the
  // signals of a later one.
  auto a = first_typed<ConfigArray>(dir, {"notify", "signals"}, [](const ConfigValue& v) {
    return v.as_array() ? std::optional<ConfigArray>(*v.as_array()) : std::nullopt;
  });
  return a ? text_elements(*a) : std::vector<std::string>{};
}

std::int64_t notify_min_interval_s(const fs::path& dir) {
  // 300 applies when no file holds an integer; a configured 0 is returned as 0.
  return first_typed<std::int64_t>(dir, {"notify", "min_interval_s"}, int_kind).value_or(300);
}

std::uint64_t notify_arm_failing_after_s(const fs::path& dir) {
  auto v = first_typed<std::int64_t>(dir, {"notify", "arm_failing_after_s"}, int_kind);
  auto u = static_cast<std::uint64_t>(v.value_or(0));
  // 0 serves as the mark for unset, so a configured 0 also gives 1800.
  return u == 0 ? 1800 : u;
}

std::uint64_t notify_arm_starved_after_s(const fs::path& dir) {
  auto v = first_typed<std::int64_t>(dir, {"notify", "arm_starved_after_s"}, int_kind);
  auto u = static_cast<std::uint64_t>(v.value_or(0));
  // 604800 is both default and ceiling: 3600 stays, 700000 is cut down. A negative number becomes
  // huge in the unsigned cast and ends at the ceiling as well.
  return (u == 0 || u >= 604800) ? 604800 : u;
}

ProviderCapConfig provider_cap_config(const fs::path& dir) {
  ProviderCapConfig c;
  // Each key is looked up on its own, so the fields of one result may come from different files.
  auto key = [&](const char* k) { return config_lookup(dir, {"provider_cap", k}); };
  auto minutes = [](const std::optional<ConfigValue>& v, std::int64_t fallback) {
    auto i = v ? v->as_integer() : std::nullopt;
    // 0 minutes is a valid setting; negatives and other kinds take the fallback.
    return i && *i >= 0 ? *i : fallback;
  };
  auto opt_text = [](const std::optional<ConfigValue>& v) -> std::optional<std::string> {
    if (!v || !v->as_string()) return std::nullopt;
    std::string t = trim_u(*v->as_string());
    return t.empty() ? std::nullopt : std::optional<std::string>(t);
  };
  if (auto v = key("enabled")) c.enabled = v->as_bool().value_or(false);
  if (auto v = key("mode"); v && v->as_string()) {
    std::string m = trim_u(*v->as_string());
    // An unknown word becomes "ask", while a value that is not text leaves the field's initial
    // value.
    c.mode = (m == "auto" || m == "ask") ? m : "ask";
  }
  c.min_wait_minutes = minutes(key("min_wait_minutes"), 30);
  c.sleep_hours = opt_text(key("sleep_hours"));
  c.sleep_timezone = opt_text(key("sleep_timezone"));
  c.canary_survive_minutes = minutes(key("canary_survive_minutes"), 15);
  // The value must exceed 120; at 120 or below the field keeps its initial value.
  if (auto v = config_lookup(dir, {"recovery", "provider_outage_reset_grace_seconds"}))
    if (auto i = v->as_integer(); i && *i > 120) c.provider_outage_reset_grace_seconds = *i;
  // The bounds are checked before narrowing to 32 bits, and a quorum of 0 is ignored.
  if (auto v = key("quorum"))
    if (auto i = v->as_integer(); i && *i >= 1 && *i <= 4294967295LL) c.quorum = static_cast<std::uint32_t>(*i);
  return c;
}

StateReapConfig state_reap_config(const fs::path& dir) {
  StateReapConfig c;
  auto key = [&](const char* k) { return config_lookup(dir, {"agents", "state_reap", k}); };
  auto days = [](const std::optional<ConfigValue>& v, std::int64_t fallback) {
    auto i = v ? v->as_integer() : std::nullopt;
    // Unlike the minutes of the provider cap, 0 is refused here and the fallback number of days is
    // used.
    return i && *i > 0 ? *i : fallback;
  };
  // A value that is not a boolean leaves reaping on.
  if (auto v = key("enabled")) c.enabled = v->as_bool().value_or(true);
  c.locks_retain_days = days(key("locks_retain_days"), 7);
  c.expired_claims_retain_days = days(key("expired_claims_retain_days"), 30);
  c.pr_status_cache_retain_days = days(key("pr_status_cache_retain_days"), 14);
  return c;
}

bool sandbox_on_unavailable(const fs::path& dir) {
  for (const auto& c : config_candidates(dir)) {
    auto d = load_candidate(c);
    // An unreadable file is passed over here, unlike in auto_merge_enabled; one that reads but
    // does not parse ends the search with false.
    if (d.state == CandidateDoc::State::missing || d.state == CandidateDoc::State::unreadable) continue;
    if (d.state == CandidateDoc::State::unparsable) return false;
    const ConfigValue* sb = d.root->get("sandbox");
    if (!sb) continue;
    if (!sb->is_table()) return false;
    const ConfigValue* v = sb->get("on_unavailable");
    if (!v) continue;
    auto s = v->as_string();
    // The first value found decides, and anything other than "warn" in that exact case means
    // refuse.
    return s && trim_u(*s) == "warn";
  }
  return false;
}

// Nothing means the run may go ahead; a text is the refusal for the caller to report.
std::optional<std::string> enforce_headless_confinement(const fs::path& dir, const std::string& harness,
                                                        bool confinement_in_force, const std::string& detail,
                                                        bool yolo) {
  // Returns before the configuration is read, so on_unavailable plays no part when confinement is
  // in force or `yolo` is set.
  if (confinement_in_force || yolo) return std::nullopt;
  bool warn = sandbox_on_unavailable(dir);
  std::string hint = harness == "gemini"
                         ? "install Docker Desktop (or Podman) and select it with GEMINI_SANDBOX, or use macOS "
                           "sandbox-exec"
                         : "install/configure a harness-owned sandbox backend";
  std::string refusal = fmt::format(
      "jiv-agents: {} confinement unavailable ({}); {}. Set [sandbox] on_unavailable = \"warn\" to continue "
      "unconfined.",
      harness, detail, hint);
  if (warn) {
    // In warn mode the same message goes to stderr and the run continues unconfined.
    std::fprintf(stderr, "warning: %s\n", refusal.c_str());
    return std::nullopt;
  }
  return refusal;
}

std::uint32_t max_cargo_runs(const fs::path& dir) {
  auto v = first_typed<std::int64_t>(dir, {"test", "max_cargo_runs"}, [](const ConfigValue& v) {
    auto i = v.as_integer();
    // 0 is refused and the next file asked, so the result is at least 1.
    return i && *i >= 1 && *i <= 4294967295LL ? i : std::nullopt;
  });
  return v ? static_cast<std::uint32_t>(*v) : 2;
}

std::uint64_t orphan_min_elapsed_secs(const fs::path& dir) {
  auto v = first_typed<std::int64_t>(dir, {"test", "orphan_min_elapsed_seconds"}, [](const ConfigValue& v) {
    auto i = v.as_integer();
    // 0 is accepted here, unlike for max_cargo_runs.
    return i && *i >= 0 ? i : std::nullopt;
  });
  return v ? static_cast<std::uint64_t>(*v) : 900;
}

bool worktree_prune_done(const fs::path& dir) {
  auto v = config_lookup(dir, {"worktree", "prune_done"});
  if (!v) return false;
  auto s = scalar_to_string(*v);
  // Just this exact word turns pruning on; a boolean true does not.
  return s && *s == "aggressive";
}

bool telemetry_claude_otel(const fs::path& dir) {
  return first_typed<bool>(dir, {"telemetry", "claude_otel"}, bool_kind).value_or(true);
}

std::uint32_t default_diff_budget(const fs::path& dir) {
  // An unusable variable is ignored in favour of the files. Blanks and a plus sign are allowed, so
  // " +250 " gives 250, and 0 is a valid budget.
  if (auto e = env::var("JIV_PLAN_DEFAULT_DIFF_BUDGET"); e && !e->empty() && text::valid_utf8(*e))
    if (auto n = text::parse_decimal<std::uint32_t>(text::trim(*e, text::Blanks::Unicode), {.plus = true})) return *n;
  auto v = config_lookup(dir, {"plan", "default_diff_budget"});
  auto i = v ? v->as_integer() : std::nullopt;
  // A configured value of another kind or outside 32 bits gives 300.
  return i && *i >= 0 && *i <= 4294967295LL ? static_cast<std::uint32_t>(*i) : 300;
}

bool slot_cutover_enabled(const fs::path& dir) {
  return first_typed<bool>(dir, {"slot_cutover", "enabled"}, bool_kind).value_or(false);
}

bool auto_heal_enabled(const fs::path& dir) {
  return first_typed<bool>(dir, {"auto_heal", "enabled"}, bool_kind).value_or(false);
}

bool active_backlog_enabled(const fs::path& dir) {
  return first_typed<bool>(dir, {"active_backlog", "enabled"}, bool_kind).value_or(false);
}

std::optional<fs::path> pr_status_cache_dir(const fs::path& dir) {
  // The variable is taken as the complete path, untrimmed and without the cache/pr-status suffix.
  // Without it, the result is empty when no state directory is known.
  if (auto e = env::var("JIV_PR_STATUS_CACHE_DIR"); e && !e->empty()) return fs::path(*e);
  auto root = state_dir(dir);
  if (!root) return std::nullopt;
  return *root / "cache" / "pr-status";
}

}  // namespace jiv::agents_config
