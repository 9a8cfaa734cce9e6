// The account and lane locks: a named account that cannot log in or that the
// provider health marks rate-limited, a provider lane the persisted capacity
// snapshot shows capped, and a registry that demands a newer reader.
#include <cmath>
#include <cstdio>
#include <ctime>
#include <sstream>

#include <fmt/format.h>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "base/version/version.h"
#include "config/agents_config/agents_config.h"
#include "drivers/claude/claude_login.h"
#include "evidence/scrape/scrape.h"
#include "home/paths/paths.h"
#include "journal/events/events.h"
#include "os/atomic_file/atomic_file.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"
#include "registry/row/registry_doc.h"
#include "registry/state/registry_store.h"
#include "spawn/gate/fallback_chain.h"
#include "spawn/gate/provider_cap.h"
#include "spawn/gate/spawn_gate_lanes.h"

namespace jiv::spawn_gate_lanes {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// The runtime state is a small document; a larger file is not one.
constexpr std::size_t kStateCap = 16u << 20;
constexpr const char* kStateFile = "provider-runtime-state.json";
constexpr std::uint64_t kBindingTimeoutS = 30;
// A rate limit whose last error is older than this is not trusted to still hold.
constexpr double kStaleLockS = 3600;
// A capped lane without a readable reset is held this long after its last capped turn.
constexpr std::int64_t kUnknownResetHoldS = 18000;
constexpr const char* kSkewMarker = "version-skew.last";
// Marks the events the native programs write, apart from the front end's.
constexpr const char* kNativeSource = "agents";

double now_secs() {
  const double s = std::chrono::duration<double>(time_text::now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

std::optional<double> number_at(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? std::optional<double>(it->get<double>()) : std::nullopt;
}

Json epoch_json(double v) {
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9e15) return Json(static_cast<std::int64_t>(v));
  return Json(v);
}

}  // namespace

// ---- readings the locks share with the route slot ----

fs::path default_state_dir() {
  const auto home = env::var("HOME");
  return (home ? fs::path(*home) : fs::path(".")) / ".jiv";
}

Json runtime_state_payload(const fs::path& cwd) {
  return runtime_state_under([&] { return agents_config::state_dir(cwd).value_or(default_state_dir()); });
}

Json runtime_state_under(const std::function<fs::path()>& root) {
  fs::path path;
  if (auto given = env::var("JIV_RUNTIME_STATE_PATH")) {
    path = *given;
  } else {
    const fs::path dir = root();
    const fs::path now = dir / "state" / kStateFile, old = dir / kStateFile;
    std::error_code ec;
    path = fs::exists(now, ec) ? now : fs::exists(old, ec) ? old : now;
  }
  auto text = safe_read::read_regular(path, kStateCap);
  if (!text) return nullptr;
  auto v = json_text::parse(*text);
  return v ? std::move(*v) : Json(nullptr);
}

Result<std::optional<fs::path>, std::string> shell_account_binding(const std::string& account) {
  bounded_cmd::Command cmd(scrape::jiv_bin(), {"config", "accounts", "show", account, "--print-binding"});
  auto run = bounded_cmd::output_with_timeout_result(std::move(cmd), kBindingTimeoutS);
  if (!run) return Err("could not run `jiv config accounts show`: " + run.error().text);
  if (run->success()) {
    std::istringstream lines(text::utf8_lossy(run->out));
    for (std::string line; std::getline(lines, line);) {
      const std::string t(text::trim(line, text::Blanks::Unicode));
      if (t.rfind("CLAUDE_CONFIG_DIR=", 0) == 0 && t.size() > 18) return std::optional<fs::path>(t.substr(18));
    }
    return std::optional<fs::path>();
  }
  std::string last;
  std::istringstream lines(text::utf8_lossy(run->err));
  for (std::string line; std::getline(lines, line);) {
    const std::string t(text::trim(line, text::Blanks::Unicode));
    if (!t.empty()) last = t;
  }
  return Err(last.empty() ? std::string("no reason given") : last);
}

std::string chrono_like_iso(double epoch_s) {
  if (std::isnan(epoch_s)) epoch_s = 0;
  const double whole = std::trunc(epoch_s);
  // Years 1 to 9999, as a calendar can show them.
  if (!(whole >= -62135596800.0 && whole <= 253402300799.0)) return "unknown (no reset was readable)";
  const std::time_t t = static_cast<std::time_t>(whole);
  std::tm tm{};
  if (!::gmtime_r(&t, &tm)) return "unknown (no reset was readable)";
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// ---- account locks ----

std::optional<Refusal> check_account_login(const std::optional<std::string>& provider, const std::string& account,
                                           std::vector<std::string>& warnings) {
  if (account.empty() || account == "default") return std::nullopt;
  if (provider && *provider != "anthropic") return std::nullopt;
  auto binding = shell_account_binding(account);
  if (!binding || !*binding) return std::nullopt;
  const fs::path dir = **binding;
  const auto login = claude_login::probe_config_dir(dir);
  const auto home = paths::AgentsHome::from_env_opt();
  if (std::holds_alternative<claude_login::LoggedIn>(login)) {
    if (home) claude_login::record_verdict(home->path(), account, dir, login);
    return std::nullopt;
  }
  if (const auto* out = std::get_if<claude_login::LoggedOut>(&login)) {
    const std::string remedy = fmt::format("CLAUDE_CONFIG_DIR={} claude /login", dir.string());
    if (home) claude_login::record_verdict(home->path(), account, dir, login);
    warnings.push_back(fmt::format("spawn-gate: account {} cannot log in ({}); refusing; no worker launched; run: {}",
                                   account, out->detail, remedy));
    Json r = Json::object();
    r["status"] = "refused";
    r["reason"] = "account_not_logged_in";
    r["account"] = account;
    r["config_dir"] = dir.string();
    r["detail"] = out->detail;
    r["remedy"] = remedy;
    return Refusal::with_receipt(78, std::move(r));
  }
  const auto& unsure = std::get<claude_login::Inconclusive>(login);
  warnings.push_back(fmt::format("spawn-gate note: account {} login probe inconclusive ({}); not refusing on it",
                                 account, unsure.reason));
  return std::nullopt;
}

std::optional<Refusal> check_account_quota_lock(const fs::path& cwd, const std::string& account,
                                                std::vector<std::string>& warnings) {
  if (account.empty() || account == "default") return std::nullopt;
  const double now = now_secs();
  const Json health = fallback_chain::parse_provider_health(runtime_state_payload(cwd));
  if (!health.is_object()) return std::nullopt;
  auto it = health.find(account);
  if (it == health.end()) return std::nullopt;
  auto until = number_at(*it, "rate_limited_until");
  if (!until) return std::nullopt;
  if (auto last = number_at(*it, "last_error_at"); last && *last < now - kStaleLockS) return std::nullopt;
  if (!(now < *until)) return std::nullopt;
  warnings.push_back(fmt::format("spawn-gate: account {} is rate-limited until {}; refusing; no worker launched",
                                 account, chrono_like_iso(*until)));
  Json r = Json::object();
  r["status"] = "refused";
  r["reason"] = "provider_quota_lock";
  r["account"] = account;
  r["resets_at"] = epoch_json(*until);
  return Refusal::with_receipt(78, std::move(r));
}

// ---- lane quota lock ----

std::optional<Refusal> check_lane_quota_lock(const fs::path& agents_home, const std::string& provider,
                                             std::vector<std::string>& warnings) {
  if (provider.empty()) return std::nullopt;
  const auto snapshot = provider_cap::read_persisted_snapshot(agents_home);
  if (!snapshot) return std::nullopt;
  std::size_t of_provider = 0, unmeasured = 0;
  for (const auto& lane : snapshot->lanes) {
    if (lane.provider != provider) continue;
    ++of_provider;
    if (lane.state == "unmeasured") ++unmeasured;
  }
  if (of_provider == 0)
    warnings.push_back(fmt::format(
        "spawn-gate note: provider lane {} quota unmeasured (no lane in snapshot); not refusing on it", provider));
  else if (unmeasured == of_provider)
    warnings.push_back(fmt::format(
        "spawn-gate note: provider lane {} quota unmeasured (no member measured); not refusing on it", provider));
  const double now = now_secs();
  const auto now_whole = static_cast<std::int64_t>(now);
  for (const auto& lane : snapshot->lanes) {
    if (lane.provider != provider || lane.state != "open" || lane.reset_passed_epoch) continue;
    bool limited = false, unknown = false;
    if (lane.reset_epoch) {
      limited = static_cast<double>(*lane.reset_epoch) > now;
    } else {
      std::optional<std::int64_t> capped_at;
      for (const auto& m : lane.members) {
        if (!m.capped || !m.newest_assistant) continue;
        auto t = time_text::parse_rfc3339(*m.newest_assistant);
        if (!t) continue;
        const auto secs = std::chrono::floor<std::chrono::seconds>(t->time_since_epoch()).count();
        capped_at = capped_at ? std::max(*capped_at, static_cast<std::int64_t>(secs)) : secs;
      }
      unknown = capped_at && now_whole >= *capped_at && now_whole - *capped_at < kUnknownResetHoldS;
    }
    if (!limited && !unknown) continue;
    Json missing = Json::array();
    for (const auto& a : lane.missing_reset_timezone) missing.push_back(a);
    Json r = Json::object();
    r["status"] = "refused";
    r["reason"] = "provider_quota_lock";
    r["provider"] = provider;
    r["lane"] = lane.lane;
    if (limited) {
      warnings.push_back(fmt::format("spawn-gate: provider lane {} is rate-limited until {}; refusing; no worker launched",
                                     lane.lane, chrono_like_iso(static_cast<double>(*lane.reset_epoch))));
      r["resets_at"] = *lane.reset_epoch;
      r["reset_unknown"] = false;
    } else {
      const std::string& who =
          lane.missing_reset_timezone.empty() ? lane.account : lane.missing_reset_timezone.front();
      warnings.push_back(fmt::format(
          "spawn-gate: provider lane {} has an unknown reset; refusing; set reset_timezone on the [[accounts.records]] "
          "entry for {}; no worker launched",
          lane.lane, who));
      r["resets_at"] = nullptr;
      r["reset_unknown"] = true;
    }
    r["missing_reset_timezone"] = std::move(missing);
    return Refusal::with_receipt(78, std::move(r));
  }
  return std::nullopt;
}

// ---- registry schema ----

std::optional<Refusal> check_registry_schema(const fs::path& registry, std::vector<std::string>& warnings) {
  // The stamps are read off the stored document, not its typed decoding: a newer
  // writer's rows may not decode here, and that is the very registry to refuse.
  auto doc = registry_store::read(registry);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto whole = [&](const char* key) -> std::optional<std::uint64_t> {
    auto v = json_text::i64_member(*doc, key);
    if (!v || *v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*v);
  };
  const auto schema = whole("schema_version");
  if (!schema) return std::nullopt;
  const std::uint64_t on_disk = *schema;
  const std::uint64_t min_writer = whole("min_writer_version").value_or(on_disk);
  const std::uint64_t understood = state::kRegistrySchemaVersion;
  if (min_writer <= understood) return std::nullopt;
  auto rev = doc->find("writer_rev");
  const std::string writer_rev = rev != doc->end() && rev->is_string() ? rev->get<std::string>() : "unstamped";
  const std::string reader_rev(version::git_rev());
  warnings.push_back(fmt::format(
      "spawn-gate: shared agent registry at {} was written by {} with schema_version={} and min_writer_version={}; "
      "this reader is {} and understands schema_version={}. Refusing to spawn; upgrade this jiv with jiv doctor "
      "update.",
      registry.string(), writer_rev, on_disk, min_writer, reader_rev, understood));
  fs::path home = registry.parent_path();
  if (home.empty()) home = ".";
  const std::string key = fmt::format("{}:{}:{}", writer_rev, min_writer, understood);
  auto last = safe_read::read_regular(home / kSkewMarker, 4096);
  if (!last || *last != key) {
    Json data = Json::object();
    data["on_disk"] = on_disk;
    data["min_writer"] = min_writer;
    data["understood"] = understood;
    data["writer_rev"] = writer_rev;
    data["reader_rev"] = reader_rev;
    if (events::EventEmitter(home / "events.jsonl", kNativeSource).emit("version_skew", data))
      (void)atomic_file::write_file_atomic(home / kSkewMarker, key, 0644);
  }
  Json r = Json::object();
  r["status"] = "refused";
  r["reason"] = "registry_schema";
  r["registry_path"] = text::utf8_lossy(registry.string());
  r["on_disk"] = on_disk;
  r["min_writer"] = min_writer;
  r["understood"] = understood;
  r["writer_rev"] = writer_rev;
  r["reader_rev"] = reader_rev;
  r["remedy"] = "jiv doctor update";
  return Refusal::with_receipt(81, std::move(r));
}

}  // namespace jiv::spawn_gate_lanes
