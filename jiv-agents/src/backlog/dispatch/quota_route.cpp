/*
 * Decides whether an autonomous launch stays on its provider, moves to another one or is put off,
 * from the usage last recorded in the runtime state. Configuration and recorded windows become a
 * quota signal: a headroom state, the time it lasts until, and defer and cutover flags. Route
 * selection acts on those flags, trying a cutover first and deferring when there is nowhere to go.
 * Missing, stale or malformed usage data ends the evaluation early, with a basis that says why.
 * Times are seconds since the epoch, and the caller passes in `now` for the window arithmetic.
 */
#include "backlog/dispatch/quota_route.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <nlohmann/json.hpp>

#include "backlog/dispatch/dispatch_cfg.h"
#include "backlog/dispatch/internal/process_state.h"
#include "base/text/text.h"
#include "config/agents_config/agents_config.h"
#include "os/safe_read/safe_read.h"
#include "spawn/gate/provider_cap.h"

namespace jiv::backlog::quota_route {

namespace fs = std::filesystem;
using agents_config::ConfigValue;
using nlohmann::json;

namespace {

// The runtime state is a small document other writers keep; anything larger is not it.
constexpr std::size_t kStateCap = 16u << 20;

bool blank(std::string_view s) { return text::trim(s, text::Blanks::Unicode).empty(); }

fs::path dir_or_dot(const std::optional<fs::path>& dir) { return dir ? *dir : fs::path("."); }

std::optional<ConfigValue> lookup(const std::optional<fs::path>& dir, const agents_config::KeyPath& key) {
  return agents_config::config_lookup(dir_or_dot(dir), key);
}

// Points into `node`, so the result lasts only as long as the node is unchanged. A missing key and
// a value that is not a string both give null.
const std::string* node_text(const nlohmann::ordered_json& node, const char* key) {
  if (!node.is_object()) return nullptr;
  auto it = node.find(key);
  return it != node.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Accepts any JSON kind and gives null for a non-object, so callers can descend through untrusted
// shapes one level at a time.
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<double> number(const json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// Folds only A to Z, whatever the locale.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

QuotaSignal early(const std::string& provider, const char* basis) {
  QuotaSignal s;
  s.provider = provider;
  s.basis = basis;
  return s;
}

}  // namespace

// A launch counts as pinned when someone chose its target: in the node, in the arguments, or as a
// configured harness for the "target" verb. Blank text is no choice. Configuration is consulted
// last, after the cheaper checks.
bool launch_is_pinned(const nlohmann::ordered_json& node, const std::optional<std::string>& harness,
                      const std::optional<std::string>& model, const std::optional<fs::path>& dir) {
  for (const char* key : {"provider", "model", "harness"}) {
    const std::string* v = node_text(node, key);
    if (v && !blank(*v)) return true;
  }
  if (model && !blank(*model)) return true;
  if (harness && !blank(*harness)) return true;
  return !dispatch_resolve::dispatch_cfg_for(dir, "target").harness.empty();
}

double now_secs() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  double s = std::chrono::duration<double>(d).count();
  // A clock set before the epoch reads as 0.
  return s < 0 ? 0 : s;
}

// Starts from the defaults and overrides key by key. A value of the wrong type or outside its
// range leaves the default standing, so one bad key does not spoil the others.
QuotaConfig load_quota_config(const std::optional<fs::path>& dir) {
  fs::path start;
  if (dir) {
    start = *dir;
  } else {
    std::error_code ec;
    start = fs::current_path(ec);
    if (ec) start = ".";
  }
  QuotaConfig c;
  auto v = agents_config::config_lookup(start, {"accounts", "quota"});
  if (!v || !v->is_table()) return c;
  auto flag = [&](const char* key, bool& out) {
    if (const ConfigValue* f = v->get(key))
      if (auto b = f->as_bool()) out = *b;
  };
  flag("observe", c.observe);
  flag("defer_dispatch", c.defer_dispatch);
  flag("pick_on_launch", c.pick_on_launch);
  // Only a float sets the threshold: an integer there is a slip for a share, not a share.
  if (const ConfigValue* f = v->get("defer_threshold_pct"))
    if (auto d = f->as_float(); d && *d >= 0.0 && *d <= 100.0) c.defer_threshold_pct = *d;
  // A lifetime of zero or less is ignored, as it would make nearly every probe stale.
  if (const ConfigValue* f = v->get("probe_ttl_seconds"))
    if (auto i = f->as_integer(); i && *i > 0) c.probe_ttl_seconds = *i;
  // Zero is accepted here, unlike for the lifetime: it turns off deferral on a low state.
  if (const ConfigValue* f = v->get("defer_horizon_minutes"))
    if (auto i = f->as_integer(); i && *i >= 0) c.defer_horizon_minutes = *i;
  return c;
}

std::optional<json> read_state_payload(const std::optional<fs::path>& dir) {
  auto text = safe_read::read_regular(provider_cap::runtime_state_path(dir_or_dot(dir)), kStateCap);
  if (!text) return std::nullopt;
  // Parsing without exceptions turns a broken or half-written document into an absent one. The
  // result may still be any JSON kind, so callers check its shape.
  json doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

// Turns usage windows into a state and the time it may change. Rate-limit health can overrule the
// windows: with a limit recorded, an error at 900 beats a probe at 900 or earlier, and the
// provider is exhausted until the limit's end.
std::pair<std::string, std::optional<double>> headroom_from(const std::vector<UsageWindow>& windows, bool partial,
                                                            double probed_at, std::optional<double> rate_limited_until,
                                                            std::optional<double> last_error_at, double threshold,
                                                            double now) {
  // A failure after the probe outdates whatever the probe saw.
  if (rate_limited_until && last_error_at && probed_at <= *last_error_at) return {"exhausted", rate_limited_until};
  if (windows.empty()) {
    if (rate_limited_until) return {"exhausted", rate_limited_until};
    return {"unknown", std::nullopt};
  }
  // A window whose reset time has come no longer limits anything, so its old percentage is
  // dropped. One without a reset time stays in play.
  std::vector<const UsageWindow*> live;
  for (const auto& w : windows)
    if (!w.resets_at || *w.resets_at > now) live.push_back(&w);
  auto earliest_reset = [](const std::vector<const UsageWindow*>& ws) {
    std::optional<double> best;
    for (const auto* w : ws)
      if (w->resets_at && (!best || *w->resets_at < *best)) best = w->resets_at;
    return best;
  };
  // One full window is enough to exhaust the provider. With full windows resetting at 500 and 900,
  // the time returned is 500.
  std::vector<const UsageWindow*> full;
  for (const auto* w : live)
    if (w->used_pct >= 100.0) full.push_back(w);
  if (!full.empty()) return {"exhausted", earliest_reset(full)};
  // A complete reading is judged by its fullest window; on equal use the later one in the list
  // supplies the reset time. With a threshold of 80, use of 85 is low and 79 is ok. If every
  // window has expired, the state is ok.
  if (!partial) {
    const UsageWindow* top = nullptr;
    for (const auto* w : live)
      if (!top || w->used_pct >= top->used_pct) top = w;
    if (top && top->used_pct >= threshold) return {"low", top->resets_at};
    return {"ok", std::nullopt};
  }
  // A partial reading may lack the fullest window, so it is reported as low however small the use
  // it shows.
  return {"low", earliest_reset(live)};
}

// Builds the signal in stages: switches and exemptions first, then the recorded usage, then
// health. An early exit names its basis and sets neither flag, so a provider that cannot be judged
// is not held back by this function.
QuotaSignal evaluate_quota_signal(const std::string& provider, const std::optional<std::string>& priority,
                                  const std::optional<fs::path>& dir, long long cutover_minutes, double now) {
  if (provider.empty()) return early("", "no-provider");
  QuotaConfig cfg = load_quota_config(dir);
  // Deferring needs the evaluation too, so it runs if either switch is on.
  if (!cfg.observe && !cfg.defer_dispatch) return early(provider, "quota-observation-off");
  // The comparison ignores case and outer blanks, so " P0 " is exempt as well.
  if (priority && lower_ascii(std::string(text::trim(*priority, text::Blanks::Unicode))) == "p0")
    return early(provider, "p0-exempt");

  auto state = read_state_payload(dir);
  if (!state) return early(provider, "probe-unavailable-native");
  const json* usage = member(*state, "usage");
  const json* entry = usage ? member(*usage, provider.c_str()) : nullptr;
  if (!entry || !entry->is_object()) return early(provider, "probe-unavailable-native");
  const json* ws = member(*entry, "windows");
  if (!ws || !ws->is_array()) return early(provider, "probe-unavailable-native");
  std::vector<UsageWindow> windows;
  // One unreadable window rejects the whole reading, because judging by the rest could hide the
  // window that is full.
  for (const auto& w : *ws) {
    auto used = number(member(w, "used_pct"));
    if (!w.is_object() || !used) return early(provider, "probe-unavailable-native");
    UsageWindow u;
    // A recorded 120 becomes 100 and so counts as full.
    u.used_pct = std::clamp(*used, 0.0, 100.0);
    // Null means no known reset, the same as a missing key; another non-numeric value makes the
    // reading unusable.
    if (const json* r = member(w, "resets_at"); r && !r->is_null()) {
      if (!r->is_number()) return early(provider, "probe-unavailable-native");
      u.resets_at = r->get<double>();
    }
    windows.push_back(u);
  }
  auto probed_at = number(member(*entry, "probed_at"));
  // With a lifetime of 300 and `now` at 1000, a probe from 700 is still used and one from 699 is
  // stale.
  if (!probed_at || now - static_cast<double>(cfg.probe_ttl_seconds) > *probed_at)
    return early(provider, "probe-unavailable-native");
  bool partial = false;
  if (const json* p = member(*entry, "partial"); p && p->is_boolean()) partial = p->get<bool>();

  // Health is read afresh: another writer may have recorded a failure since.
  std::optional<double> limited, last_error;
  // If the second read fails, the limits stay unset and the windows alone decide.
  if (auto again = read_state_payload(dir)) {
    const json* health = member(*again, "health");
    const json* h = health ? member(*health, provider.c_str()) : nullptr;
    if (h) {
      limited = number(member(*h, "rate_limited_until"));
      last_error = number(member(*h, "last_error_at"));
    }
  }
  auto [st, until] = headroom_from(windows, partial, *probed_at, limited, last_error, cfg.defer_threshold_pct, now);
  QuotaSignal s;
  s.provider = provider;
  s.state = st;
  s.until = until;
  // With deferral off the state is reported, but neither flag is raised, so the launch is not
  // rerouted or delayed.
  if (!cfg.defer_dispatch) {
    s.basis = "observed";
    return s;
  }
  s.basis = "probed";
  // Both flags go up: the launch moves if a destination exists and otherwise waits.
  if (st == "exhausted") {
    s.defer = s.cutover = true;
  } else if (st == "low" && until) {
    // A near reset is worth waiting for, a distant one worth leaving for. With a horizon of 30
    // minutes and a cutover limit of 120, a reset 1800 seconds ahead defers, one 7201 seconds
    // ahead cuts over, and one at 3600 does neither. A limit of 0 switches its rule off.
    if (cfg.defer_horizon_minutes > 0 && *until <= now + static_cast<double>(cfg.defer_horizon_minutes) * 60.0)
      s.defer = true;
    else if (cutover_minutes > 0 && *until > now + static_cast<double>(cutover_minutes) * 60.0)
      s.cutover = true;
  }
  return s;
}

// Records come either as a list of tables with an `id` or as a table keyed by id. In a list the
// first match decides. The pointer refers into `records`, and a match that is not a table gives
// null.
const ConfigValue* record_by_id(const ConfigValue& records, const std::string& id) {
  const ConfigValue* found = nullptr;
  if (const auto* list = records.as_array()) {
    for (const auto& rec : *list) {
      const ConfigValue* rid = rec.get("id");
      if (rid && rid->as_string() && *rid->as_string() == id) {
        found = &rec;
        break;
      }
    }
  } else {
    found = records.get(id);
  }
  return found && found->is_table() ? found : nullptr;
}

// Finds the provider to move to, with its cli, from the active combo. Failover must be switched on
// by name, and a missing or mistyped setting along the way means no destination.
std::optional<std::pair<std::string, std::string>> select_destination(const std::optional<fs::path>& dir,
                                                                      const std::string& current, double now) {
  auto mode = lookup(dir, {"dispatch", "on_exhaustion"});
  if (!mode || !mode->as_string() || *mode->as_string() != "failover") return std::nullopt;
  auto active = lookup(dir, {"providers", "active"});
  if (!active || !active->as_string() || blank(*active->as_string())) return std::nullopt;
  const std::string combo(text::trim(*active->as_string(), text::Blanks::Unicode));
  auto combos = lookup(dir, {"providers", "combos"});
  const ConfigValue* table = combos ? combos->get(combo) : nullptr;
  const ConfigValue* providers = table && table->is_table() ? table->get("providers") : nullptr;
  if (!providers || !providers->as_array()) return std::nullopt;
  auto records = lookup(dir, {"providers", "records"});
  if (!records) return std::nullopt;
  // The list order is the order of preference.
  for (const auto& p : *providers->as_array()) {
    const std::string* id = p.as_string();
    if (!id || *id == current) continue;
    // Only an exhausted candidate is passed over; a low one will do. The zero cutover limit does
    // not matter, since just the state is read.
    if (evaluate_quota_signal(*id, std::nullopt, dir, 0, now).state == "exhausted") continue;
    // The first usable candidate decides: a broken record there ends the search.
    const ConfigValue* rec = record_by_id(*records, *id);
    const ConfigValue* cli = rec ? rec->get("cli") : nullptr;
    if (!cli || !cli->as_string() || blank(*cli->as_string())) return std::nullopt;
    return std::make_pair(*id, std::string(text::trim(*cli->as_string(), text::Blanks::Unicode)));
  }
  return std::nullopt;
}

// Picks the action in a fixed order: cutover, then staying when nothing asks for a delay, then an
// alternate account, and finally deferral. A pinned launch skips both alternatives, so its quota
// can delay it but not move it.
AutonomousRoute select_autonomous_route(const std::string& provider, const std::optional<std::string>& priority,
                                        bool pinned, const std::optional<fs::path>& dir, const std::string&,
                                        double now) {
  // A handler installed by a test replaces the whole decision, before configuration or state is
  // read.
  if (auto& seam = advance_dispatch::internal::test_seams().route) return seam(provider);
  long long cutover_minutes = 0;
  if (auto v = lookup(dir, {"accounts", "cutover_low_after_minutes"}))
    if (auto i = v->as_integer()) cutover_minutes = *i;
  QuotaSignal sig = evaluate_quota_signal(provider, priority, dir, cutover_minutes, now);
  AutonomousRoute r;
  r.provider = sig.provider;
  r.state = sig.state;
  if (!pinned && sig.cutover) {
    // Finding no destination is not an error: the code falls through, and an exhausted provider
    // then defers while a low one with just the cutover flag stays.
    if (auto dest = select_destination(dir, provider, now)) {
      r.action = "cutover";
      r.reason = lower_ascii(sig.state) + "-cutover";
      r.destination = dest->first;
      r.cli = dest->second;
      r.until = sig.until;
      r.defer = sig.defer;
      return r;
    }
  }
  // The reason passes on the signal's basis, so a launch that stayed for lack of data can be told
  // from one whose quota was judged.
  if (!sig.defer) {
    r.action = sig.state == "unknown" ? "unknown-proceed" : "stay";
    r.reason = sig.basis;
    return r;
  }
  // The account check applies to a launch from the working directory, and an unset directory
  // counts as that.
  bool here = !dir;
  if (dir) {
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    here = !ec && *dir == cwd;
  }
  if (!pinned && here && load_quota_config(dir).pick_on_launch) {
    if (auto records = lookup(dir, {"accounts", "records"}); records && records->as_array()) {
      for (const auto& rec : *records->as_array()) {
        const ConfigValue* id = rec.get("id");
        if (!id || !id->as_string()) continue;
        // One configured account that is not exhausted turns the deferral into a stay. The route
        // does not name the account it found.
        if (evaluate_quota_signal(*id->as_string(), std::nullopt, dir, 0, now_secs()).state != "exhausted") {
          r.action = "stay";
          r.reason = "alternate-account-available";
          return r;
        }
      }
    }
  }
  r.action = "defer";
  // Deferral and cutover are raised together only for an exhausted provider, so "pinned" means the
  // pin ruled out a move that exhaustion called for.
  r.reason = pinned && sig.cutover ? "pinned" : sig.basis;
  r.until = sig.until;
  return r;
}

}  // namespace jiv::backlog::quota_route
