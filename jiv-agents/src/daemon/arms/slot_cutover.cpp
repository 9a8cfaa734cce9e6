#include "daemon/arms/slot_cutover.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/agents_config/agents_config.h"
#include "config/agents_config/agents_config_daemon.h"
#include "config/agents_config/agents_settings.h"
#include "config/agents_config/config_json.h"
#include "daemon/arms/arm_rows.h"
#include "daemon/context/context.h"
#include "drivers/claude/claude_vault.h"
#include "evidence/scrape/scrape.h"
#include "feed/operator_notice/operator_notice.h"
#include "home/paths/paths.h"
#include "os/atomic_file/atomic_file.h"
#include "os/safe_read/safe_read.h"
#include "routing/route_slot/route_capacity.h"
#include "spawn/gate/fallback_chain.h"
#include "spawn/gate/provider_cap_verbs.h"

namespace jiv::slot_cutover {

namespace fs = std::filesystem;

namespace {

const Json* member(const Json& o, const std::string& key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

const std::string* text_member(const Json& o, const std::string& key) {
  const Json* v = member(o, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

bool text_is(const Json& o, const std::string& key, std::string_view want) {
  const std::string* t = text_member(o, key);
  return t && *t == want;
}

std::vector<std::string> global_ids() {
  std::vector<std::string> ids;
  auto v = agents_config::config_lookup_global({"accounts", "records"});
  if (!v || !v->as_array()) return ids;
  for (const auto& rec : *v->as_array())
    if (const auto* id = rec.get("id"); id && id->as_string()) ids.push_back(*id->as_string());
  return ids;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<std::int64_t>::min()
                                                       : std::numeric_limits<std::int64_t>::max();
  return out;
}

}  // namespace

bool is_shared_slot(const Json& r) {
  const bool claude = text_is(r, "harness", "claude") || text_is(r, "cli", "claude");
  const Json* global = member(r, "global");
  const Json* dir = member(r, "config_dir");
  const bool default_dir = !dir || !dir->is_string() || dir->get_ref<const std::string&>() == "~/.claude";
  return claude && text_is(r, "auth", "managed") && global && global->is_boolean() && global->get<bool>() &&
         default_dir;
}

std::vector<Json> records_in_force(const fs::path& config_root) {
  std::vector<Json> out;
  auto v = agents_config::config_lookup(config_root, {"accounts", "records"});
  if (!v || !v->as_array()) return out;
  const auto ids = global_ids();
  for (const auto& rec : *v->as_array()) {
    Json j = agents_config::to_json(rec);
    if (!j.is_object()) continue;
    const std::string* id = text_member(j, "id");
    if (!id) continue;
    j["global"] = std::find(ids.begin(), ids.end(), *id) != ids.end();
    out.push_back(std::move(j));
  }
  return out;
}

std::vector<std::string> shared_slot_ids(const fs::path& config_root) {
  std::vector<std::string> out;
  for (const auto& r : records_in_force(config_root))
    if (is_shared_slot(r)) out.push_back(*text_member(r, "id"));
  return out;
}

Decision decide(const Json& claude, const std::vector<Json>& records, std::optional<std::int64_t> last_epoch,
                double threshold, std::int64_t now, const std::optional<Json>& readings) {
  std::vector<const Json*> slots;
  for (const auto& r : records)
    if (is_shared_slot(r)) slots.push_back(&r);
  auto skip = [](const char* why) { return Decision{{}, {}, std::string(why)}; };

  std::optional<std::string> from;
  if (const Json* ev = member(claude, "evidence"); ev && ev->is_object())
    for (auto it = ev->begin(); it != ev->end(); ++it)
      if (it->is_string() && it->get_ref<const std::string&>() == "proven") {
        from = it.key();
        break;
      }
  if (!from || slots.empty() ||
      std::none_of(slots.begin(), slots.end(), [&](const Json* s) { return text_is(*s, "id", *from); }))
    return skip("slot_unproven");

  const Json* accounts = member(claude, "accounts");
  const bool has_accounts = accounts && accounts->is_object();
  const std::string* state = has_accounts ? text_member(*accounts, *from) : nullptr;

  std::optional<double> used;
  if (readings && readings->is_object())
    if (const Json* row = member(*readings, *from))
      if (auto snap = fallback_chain::Snapshot::from_refresh_row(*row);
          snap && !snap->partial && snap->probed_at >= static_cast<double>(now - kFreshSecs))
        for (const auto& w : snap->windows) {
          if (std::isnan(w.used_pct)) continue;
          if (w.resets_at && !(static_cast<double>(now) < *w.resets_at)) continue;
          used = used ? std::max(*used, w.used_pct) : w.used_pct;
        }
  const bool exhausted = state && *state == "exhausted";
  if (used) {
    if (!(*used >= threshold || exhausted)) return skip("below_threshold");
  } else if (!(exhausted || (state && *state == "low"))) {
    return skip("below_threshold");
  }

  if (last_epoch && saturating_sub(now, *last_epoch) < kCooldownSecs) return skip("cooldown");

  const Json* sources = member(claude, "sources");
  if (!has_accounts) return skip("no_target");
  for (const Json* s : slots) {
    const std::string* id = text_member(*s, "id");
    if (!id || *id == *from) continue;
    if (!text_is(*accounts, *id, "ok")) continue;
    if (!sources || !sources->is_object() || !text_is(*sources, *id, "window")) continue;
    return Decision{*from, *id, std::nullopt};
  }
  return skip("no_target");
}

std::optional<std::int64_t> last_cutover(const fs::path& agents_home) {
  auto text = safe_read::read_regular(agents_home / "slot-cutover.json", 1 << 16);
  if (!text) return std::nullopt;
  auto v = nlohmann::json::parse(*text, nullptr, false);
  if (!v.is_object()) return std::nullopt;
  auto it = v.find("epoch");
  if (it == v.end()) return std::nullopt;
  // The reader files unsigned integers apart: one above the signed range is no epoch.
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

void tick_once(const fs::path& agents_home, const fs::path& config_root, std::int64_t now) {
  struct Outcome {
    std::uint64_t acted = 0;
    std::optional<std::string> skip;
    std::string detail;
    bool notice = false;
  } out;
  if (!agents_config::slot_cutover_enabled(config_root)) {
    out = {0, std::string("slot_cutover_off"), "slot cutover is disabled", false};
  } else {
    std::optional<Json> readings = route_slot::refresh_usage_readings(config_root, 60, 0);
    if (readings && !readings->is_object()) readings.reset();
    const Json view = route_slot::capacity(Json::object(), config_root, readings, static_cast<double>(now));
    const auto records = records_in_force(config_root);
    const Json* claude = member(view, "claude");
    static const Json kNull;
    const auto decision = decide(claude ? *claude : kNull, records, last_cutover(agents_home),
                                 agents_config::slot_cutover_threshold_pct(config_root), now, readings);
    if (decision.skip) {
      out = {0, decision.skip, "claude slot cutover skipped: " + *decision.skip, false};
    } else if (!provider_cap_verbs::run_jiv_output({"config", "accounts", "use", decision.to, "--scope", "global"},
                                                   config_root, std::chrono::seconds(30))) {
      out = {0, std::string("use_failed"), "could not switch shared Claude slot to " + decision.to, true};
    } else {
      const Json after = route_slot::capacity(Json::object(), config_root, readings, static_cast<double>(now));
      const Json* c = member(after, "claude");
      const Json* ev = c ? member(*c, "evidence") : nullptr;
      if (!ev || !text_is(*ev, decision.to, "proven")) {
        out = {0, std::string("cutover_unverified"),
               "shared Claude slot did not prove account " + decision.to + " after switch", true};
      } else {
        nlohmann::ordered_json stamp = nlohmann::ordered_json::object();
        stamp["epoch"] = now;
        stamp["from"] = decision.from;
        stamp["to"] = decision.to;
        daemon_arms::ensure_home(paths::AgentsHome::at(agents_home));
        if (auto w = atomic_file::write_file_atomic(agents_home / "slot-cutover.json", stamp.dump()); !w)
          out = {0, std::string("stamp_failed"), "could not record Claude slot cutover: " + w.error().text, true};
        else
          out = {1, std::nullopt, decision.from + " -> " + decision.to, true};
      }
    }
  }
  const auto home = paths::AgentsHome::at(agents_home);
  daemon_arms::ensure_home(home);
  daemon_arms::journal_tick(home, "slot_cutover", out.acted, out.skip, out.detail,
                            static_cast<std::uint64_t>(kPeriod.count()));
  if (out.notice) operator_notice::notify_operator_with(scrape::jiv_bin(), "claude slot cutover", out.detail, std::nullopt);
}

void run_arm(const daemon::Ctx& ctx) {
  const fs::path root = ctx.options.workdir;
  const fs::path home = ctx.home.path();
  const auto now = static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  tick_once(home, root, now);
  run_health_tick(
      home, root, [&root](const std::string& id) { return claude_vault::stored_health_for(root, id); },
      [](const std::string& title, const std::string& body) {
        operator_notice::notify_operator_with(scrape::jiv_bin(), title, body, std::nullopt);
      });
}

}  // namespace jiv::slot_cutover
