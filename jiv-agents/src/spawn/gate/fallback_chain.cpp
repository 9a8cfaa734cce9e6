/*
 * Decides which links of a fallback chain can still take work, given recorded rate limits and
 * usage. A request read by run_fallback_chain goes to resolve, which loads the state, reduces it
 * to health and usage maps by key, and checks the links in order. For each link it gathers account
 * keys and asks headroom for a verdict on each one. Links with an exhausted key are dropped, and
 * the rest are returned with their original index. Missing or malformed state leads to "unknown"
 * rather than an error, whereas a malformed link fails the whole request.
 */
#include "spawn/gate/fallback_chain.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "os/safe_read/safe_read.h"

namespace jiv::fallback_chain {

namespace {

// Horizons are in seconds, on the same epoch scale as the timestamps in the state.
constexpr double kErrorHorizon = 3600;
constexpr double kFreshHorizon = 300;
// Percentages of a window used, compared after parse_windows has clamped them to 0 through 100.
constexpr double kFull = 100;
constexpr double kTight = 90;
// A state file is a small document; anything larger is not one.
constexpr std::size_t kStateCap = 16u << 20;

// A wrong type reads the same as an absent member. The object check lets callers pass entries they
// have not examined, as parse_provider_health does.
std::optional<double> number(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

Json opt_float(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// Only a literal true counts; 1 or "true" reads as false.
bool partial_of(const Json& obj) {
  auto it = obj.find("partial");
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// Gives Python's names for the types, for use in the link error message.
const char* kind_name(const Json& v) {
  if (v.is_null()) return "NoneType";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "int";
  if (v.is_string()) return "str";
  if (v.is_array()) return "list";
  return "dict";
}

std::string trimmed_string(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return std::string(text::trim(it->get_ref<const std::string&>()));
}

// A clock before the epoch is clamped to 0.
double wall_now() {
  const auto d = time_text::now().time_since_epoch();
  const double secs = std::chrono::duration<double>(d).count();
  return secs < 0 ? 0 : secs;
}

// An inline state object wins over state_path. Failures give an empty object, so accounts then
// come out as unknown and the request still succeeds. A file may hold JSON that is not an object;
// the two parsers that take the result check for that.
Json read_state(const Json& payload) {
  if (auto it = payload.find("state"); it != payload.end() && it->is_object()) return *it;
  auto path = payload.find("state_path");
  if (path == payload.end() || !path->is_string()) return Json::object();
  auto text = safe_read::read_regular(path->get<std::string>(), kStateCap);
  if (!text || !text::valid_utf8(*text)) return Json::object();
  auto v = json_text::parse(*text);
  return v ? *v : Json::object();
}

}  // namespace

const char* verdict_text(Verdict v) {
  switch (v) {
    case Verdict::Exhausted: return "exhausted";
    case Verdict::Low: return "low";
    case Verdict::Ok: return "ok";
    // Leaves the switch for the shared return, which also covers a value outside the enum.
    case Verdict::Unknown: break;
  }
  return "unknown";
}

// All or nothing: one malformed window rejects the list, so a full window cannot go missing
// unnoticed. An empty array is valid and yields an empty list, which headroom reports as "empty".
// The label is required but not kept.
std::optional<std::vector<Window>> parse_windows(const Json* value) {
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<Window> out;
  out.reserve(value->size());
  for (const auto& w : *value) {
    if (!w.is_object()) return std::nullopt;
    auto label = w.find("label");
    auto used = w.find("used_pct");
    if (label == w.end() || !label->is_string() || used == w.end() || !used->is_number()) return std::nullopt;
    Window win;
    // 130 becomes 100 and -5 becomes 0.
    win.used_pct = std::clamp(used->get<double>(), 0.0, 100.0);
    if (auto r = w.find("resets_at"); r != w.end() && !r->is_null()) {
      if (!r->is_number()) return std::nullopt;
      win.resets_at = r->get<double>();
    }
    out.push_back(win);
  }
  return out;
}

std::optional<Snapshot> Snapshot::from_refresh_row(const Json& row) {
  if (!row.is_object()) return std::nullopt;
  auto probed = number(row, "probed_at");
  if (!probed) return std::nullopt;
  auto it = row.find("windows");
  auto windows = parse_windows(it == row.end() ? nullptr : &*it);
  if (!windows) return std::nullopt;
  return Snapshot{std::move(*windows), *probed, partial_of(row)};
}

// Maps each key to a reduced snapshot. A row that does not parse is skipped without touching the
// others, and its key then looks as if it had never been probed.
Json parse_usage(const Json& state) {
  Json out = Json::object();
  if (!state.is_object()) return out;
  auto usage = state.find("usage");
  if (usage == state.end() || !usage->is_object()) return out;
  for (auto it = usage->begin(); it != usage->end(); ++it) {
    if (!it->is_object()) continue;
    auto snap = Snapshot::from_refresh_row(*it);
    if (!snap) continue;
    Json windows = Json::array();
    for (const auto& w : snap->windows) windows.push_back(Json{{"used_pct", w.used_pct}, {"resets_at", opt_float(w.resets_at)}});
    out[it.key()] = Json{{"probed_at", snap->probed_at}, {"partial", snap->partial}, {"windows", std::move(windows)}};
  }
  return out;
}

Json parse_provider_health(const Json& state) {
  Json out = Json::object();
  if (!state.is_object()) return out;
  auto health = state.find("provider_health");
  if (health == state.end() || !health->is_object()) return out;
  for (auto it = health->begin(); it != health->end(); ++it) {
    const auto until = number(*it, "rate_limited_until");
    const auto error = number(*it, "last_error_at");
    // A row with neither time says nothing about limits, so its key is left out.
    if (!until && !error) continue;
    out[it.key()] = Json{{"rate_limited_until", opt_float(until)}, {"last_error_at", opt_float(error)}};
  }
  return out;
}

// Reads back what parse_usage wrote. parse_windows would reject those entries because they no
// longer carry labels. A missing probe time becomes 0, which headroom treats as stale under any
// present-day clock.
Snapshot snapshot_from_map(const Json& entry) {
  Snapshot s;
  s.probed_at = number(entry, "probed_at").value_or(0);
  s.partial = entry.is_object() && partial_of(entry);
  if (entry.is_object())
    if (auto ws = entry.find("windows"); ws != entry.end() && ws->is_array())
      for (const auto& w : *ws) s.windows.push_back(Window{number(w, "used_pct").value_or(0), number(w, "resets_at")});
  return s;
}

// Weighs a recorded rate limit against a usage snapshot. The limit wins when the snapshot is
// absent, stale or empty, or when the error is no older than the probe; otherwise the windows
// decide. The order of the returns is the precedence.
Headroom headroom(double now, const std::optional<ProviderHealth>& health, const std::optional<Snapshot>& snap) {
  std::optional<ProviderHealth> kept = health;
  // An old error discards the whole record, its rate limit included. At now = 10000, an error at
  // 6300 is before 6400, so even a limit running to 12000 is ignored. A record with no error time
  // is kept.
  if (kept && kept->last_error_at && *kept->last_error_at < now - kErrorHorizon) kept.reset();
  const bool limited = kept && kept->rate_limited_until && *kept->rate_limited_until > now;
  const std::optional<double> error_at = kept ? kept->last_error_at : std::nullopt;
  const Headroom lock{Verdict::Exhausted, "lock", error_at, kept ? kept->rate_limited_until : std::nullopt};
  if (!snap) return limited ? lock : Headroom{Verdict::Unknown, "absent", std::nullopt, std::nullopt};
  const bool fresh = snap->probed_at >= now - kFreshHorizon;
  // At now = 10000 with a probe at 9900, an error at 9950 locks the account, while one at 9800
  // predates the probe and lets the windows speak.
  if (limited && error_at && fresh && *error_at >= snap->probed_at) return lock;
  if (!fresh) return limited ? lock : Headroom{Verdict::Unknown, "stale", snap->probed_at, std::nullopt};
  if (snap->windows.empty()) return limited ? lock : Headroom{Verdict::Unknown, "empty", std::nullopt, std::nullopt};

  // An unknown reset time is passed over rather than treated as the earliest.
  auto earliest = [](std::optional<double> a, std::optional<double> b) {
    if (!a) return b;
    if (!b) return a;
    return std::optional<double>(std::min(*a, *b));
  };
  // A window whose reset time has passed no longer limits anything, so its percentage is ignored;
  // one without a reset time stays live. The pointers refer into snap, which outlives them.
  std::vector<const Window*> live;
  for (const auto& w : snap->windows)
    if (!w.resets_at || *w.resets_at > now) live.push_back(&w);
  bool any_full = false;
  std::optional<double> full_reset, live_reset;
  for (const Window* w : live) {
    live_reset = earliest(live_reset, w->resets_at);
    if (w->used_pct >= kFull) {
      any_full = true;
      full_reset = earliest(full_reset, w->resets_at);
    }
  }
  if (any_full) return Headroom{Verdict::Exhausted, "window", snap->probed_at, full_reset};
  // A partial snapshot never yields Ok, however low its percentages, so this test must come before
  // the two that do.
  if (snap->partial) return Headroom{Verdict::Low, "window", snap->probed_at, live_reset};
  if (live.empty()) return Headroom{Verdict::Ok, "window", snap->probed_at, std::nullopt};
  double max = 0;
  for (const Window* w : live) max = std::max(max, w->used_pct);
  // 89.9 is still Ok; from 90 up to just below 100 is Low.
  if (max < kTight) return Headroom{Verdict::Ok, "window", snap->probed_at, std::nullopt};
  // Takes the reset of the fullest window: with 92% and 95% live, the 95% one. Exact comparison
  // works because max was copied from one of these values. Among ties, the first with a known
  // reset is used.
  std::optional<double> reset;
  for (const Window* w : live)
    if (w->used_pct == max && w->resets_at) {
      reset = w->resets_at;
      break;
    }
  return Headroom{Verdict::Low, "window", snap->probed_at, reset};
}

// Returns either "eligible" or, at the first malformed link, "error" alone, discarding links
// already accepted. A payload that is not an object is treated as empty and gives an empty list.
Json resolve(const Json& payload, const MintLink& mint) {
  static const Json kEmpty = Json::object();
  const Json& p = payload.is_object() ? payload : kEmpty;
  const Json links = p.contains("links") && p["links"].is_array() ? p["links"] : Json::array();
  std::vector<std::string> exclude;
  if (auto ex = p.find("exclude"); ex != p.end() && ex->is_array())
    for (const auto& e : *ex)
      if (e.is_string()) exclude.push_back(e.get<std::string>());
  const Json* accounts = p.contains("accounts") ? &p["accounts"] : nullptr;
  // A "now" in the payload replaces the clock, which makes the result repeatable for a given
  // state.
  const auto given_now = number(p, "now");
  const double now = given_now ? *given_now : wall_now();
  const Json state = read_state(p);
  const Json health = parse_provider_health(state);
  const Json usage = parse_usage(state);

  static constexpr const char* kFields[] = {"harness", "provider", "model", "route", "account",
                                            "effort", "permission_mode", "substrate"};
  static constexpr const char* kHarnesses[] = {"claude", "codex", "agy", "opencode"};
  Json eligible = Json::array();
  for (size_t i = 0; i < links.size(); ++i) {
    const Json& link = links[i];
    if (!link.is_object()) return Json{{"error", std::string("link must be a table; got ") + kind_name(link)}};
    for (const char* f : kFields)
      if (auto it = link.find(f); it != link.end() && !it->is_null() && !it->is_string())
        return Json{{"error", "link field \"" + std::string(f) + "\" must be a string"}};
    const char* name_key = link.contains("harness") ? "harness" : "provider";
    const std::string name = trimmed_string(link, name_key);
    if (!name.empty() && std::find(std::begin(kHarnesses), std::end(kHarnesses), name) == std::end(kHarnesses))
      return Json{{"error", "harness=" + text::debug_quoted(name) + " is not a known harness (claude|codex|agy|opencode)"}};
    // Mint sees one normalised form: a harness of " codex " arrives as provider "codex", with the
    // harness member removed.
    Json copy = link;
    copy.erase("harness");
    if (!name.empty()) copy["provider"] = name;
    auto [id, flags] = mint(copy);
    // Exclusion is by minted id, so it cannot be tested before mint has run.
    if (std::find(exclude.begin(), exclude.end(), id) != exclude.end()) continue;
    const std::string account = trimmed_string(copy, "account");
    const std::string provider = trimmed_string(copy, "provider");
    // An account named on the link is the only key considered; otherwise the provider's list
    // applies.
    std::vector<std::string> keys;
    if (!account.empty()) {
      keys.push_back(account);
    } else if (accounts && accounts->is_object()) {
      if (auto list = accounts->find(provider); list != accounts->end() && list->is_array())
        for (const auto& k : *list)
          if (k.is_string()) keys.push_back(k.get<std::string>());
    }
    // With no key there is nothing to measure, so the link stays eligible as unknown.
    Verdict verdict = keys.empty() ? Verdict::Unknown : Verdict::Ok;
    // One exhausted key rules out the link and ends the loop. An unknown key marks the link
    // unknown, while a low one leaves the verdict as it stood: ok, unknown and low together give
    // "unknown".
    for (const auto& key : keys) {
      std::optional<ProviderHealth> h;
      if (auto it = health.find(key); it != health.end() && it->is_object())
        h = ProviderHealth{number(*it, "rate_limited_until"), number(*it, "last_error_at")};
      std::optional<Snapshot> s;
      if (auto it = usage.find(key); it != usage.end() && it->is_object()) s = snapshot_from_map(*it);
      const Verdict v = headroom(now, h, s).verdict;
      if (v == Verdict::Exhausted) {
        verdict = Verdict::Exhausted;
        break;
      }
      if (v == Verdict::Unknown) verdict = Verdict::Unknown;
    }
    if (verdict == Verdict::Exhausted) continue;
    // The index is the position in the request, so gaps show what was dropped: three links with
    // the middle one exhausted give 0 and 2.
    eligible.push_back(Json{{"index", i}, {"id", id}, {"flags", flags}, {"verdict", verdict_text(verdict)}});
  }
  return Json{{"eligible", std::move(eligible)}};
}

// Exit code 2 means the request could not be read or parsed. An error found by resolve is printed
// as JSON with exit code 0, so callers must look for the "error" member.
int run_fallback_chain(std::span<const std::string>, const MintLink& mint) {
  auto text = safe_read::read_request("cannot read payload");
  if (!text || !text::valid_utf8(*text)) {
    std::fputs("fallback-chain: cannot read payload\n", stderr);
    return 2;
  }
  std::string error;
  auto payload = json_text::parse(*text, &error);
  if (!payload) {
    std::fprintf(stderr, "fallback-chain: bad payload: %s\n", error.c_str());
    return 2;
  }
  const std::string out = json_text::compact_dumps(resolve(*payload, mint)) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace jiv::fallback_chain
