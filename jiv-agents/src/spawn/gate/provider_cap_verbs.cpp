#include "spawn/gate/provider_cap_verbs.h"

#include <cstdio>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "config/agents_config/agents_settings.h"
#include "drivers/claude/claude_vault.h"
#include "evidence/scrape/scrape.h"
#include "home/paths/paths.h"
#include "os/atomic_file/atomic_file.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "spawn/gate/provider_cap.h"

namespace jiv::provider_cap_verbs {

namespace {

// A time-out past a year is no time-out a caller means; clamping keeps the
// deadline's addition inside the clock's range.
constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 366);

}  // namespace

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr const char* kUsage =
    "usage: provider-cap status [--json] [--max-age-s N] | decide <lane> --answer all|some:<id,id>|wait | vault "
    "sync|refresh|login\n";
constexpr std::int64_t kDefaultMaxAge = 1800;

Json status_object(const provider_cap::CapSnapshot& snap, const char* source) {
  Json j = Json::object();
  Json lanes = Json::array();
  for (const auto& l : snap.lanes) lanes.push_back(provider_cap::lane_to_json(l));
  j["lanes"] = std::move(lanes);
  j["measured_at"] = snap.measured_at;
  j["fresh"] = true;
  j["source"] = source;
  j["resolver_unavailable"] = snap.resolver_unavailable ? Json(*snap.resolver_unavailable) : Json(nullptr);
  return j;
}

// The JSON answer is written from the snapshot's fields; the text form reads
// the status object.
void print_status(const provider_cap::CapSnapshot& snap, const char* source, bool json) {
  if (!json) return emit_status(status_object(snap, source), false);
  std::string out = "{\"lanes\":" + provider_cap::lanes_text(snap.lanes) + ",\"measured_at\":";
  json_text::append_compact_string(out, snap.measured_at, false);
  out += ",\"fresh\":true,\"source\":\"";
  out += source;
  out += "\",\"resolver_unavailable\":";
  if (snap.resolver_unavailable) {
    json_text::append_compact_string(out, *snap.resolver_unavailable, false);
  } else {
    out += "null";
  }
  out += "}\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
}

std::string str_or(const Json& j, const char* key, const char* fallback) {
  if (j.is_object()) {
    auto it = j.find(key);
    if (it != j.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

bool bool_or_false(const Json& j, const char* key) {
  if (!j.is_object()) return false;
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::int64_t> epoch_at(const Json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  return it->get<std::int64_t>();
}

const Json* array_at(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it != j.end() && it->is_array() ? &*it : nullptr;
}

}  // namespace

int run_status_at(std::span<const std::string> words, std::int64_t now) {
  bool json = false;
  for (const auto& w : words) {
    if (w == "--" || w == "--argv") break;
    if (w == "-J" || w == "--json") {
      json = true;
      break;
    }
  }
  std::int64_t max_age = kDefaultMaxAge;
  if (auto v = flag_value(words, "--max-age-s")) {
    if (auto n = text::parse_decimal<std::int64_t>(*v, {.plus = true, .minus = true})) max_age = *n;
  }
  const auto home = paths::AgentsHome::from_env();
  if (auto snap = provider_cap::read_persisted_snapshot(home.path())) {
    // A difference that overflows is a snapshot from another age, never fresh.
    std::int64_t age = 0;
    if (!__builtin_sub_overflow(now, snap->measured_at_epoch, &age) && age <= max_age) {
      print_status(*snap, "daemon-tick", json);
      return 0;
    }
  }
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd = ".";
  const auto settings = agents_config::provider_cap_config(cwd);
  const auto scan = provider_cap::default_scan(home.path(), cwd);
  auto snap = provider_cap::snapshot_with(scan, now, settings);
  if (!snap) {
    std::fprintf(stderr, "provider-cap status: snapshot failed: %s\n", snap.error().c_str());
    return 1;
  }
  print_status(*snap, "on-demand", json);
  return 0;
}

namespace {

int run_decide(std::span<const std::string> words) {
  if (words.empty()) {
    std::fputs("provider-cap decide: a lane token is required\n", stderr);
    return 2;
  }
  const std::string lane(text::trim(words[0]));
  const auto answer = flag_value(words.subspan(1), "--answer");
  const bool valid = answer && (*answer == "all" || *answer == "wait" ||
                                (answer->size() > 4 && answer->rfind("some:", 0) == 0));
  if (!valid) {
    std::fputs("provider-cap decide: --answer all|some:<id,id>|wait is required\n", stderr);
    return 2;
  }
  const auto home = paths::AgentsHome::from_env();
  const fs::path dir = home.path() / "provider-cap";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "provider-cap decide: cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  const std::int64_t now = provider_cap::now_epoch_secs();
  Json decision = Json::object();
  decision["lane"] = lane;
  decision["answer"] = *answer;
  decision["decided_at"] = provider_cap::epoch_to_rfc3339(now);
  const fs::path file = provider_cap::decision_path(home.path(), lane);
  if (auto w = atomic_file::write_file_atomic(file, json_text::compact_dumps(decision, false)); !w) {
    std::fprintf(stderr, "provider-cap decide: cannot write %s: %s\n", file.c_str(), w.error().message().c_str());
    return 1;
  }
  (void)provider_cap::close_operator_question(home.path(), lane, *answer, "provider-cap decide", now);
  std::printf("recorded: %s -> %s\n", file.c_str(), answer->c_str());
  return 0;
}

}  // namespace

std::optional<std::string> flag_value(std::span<const std::string> words, std::string_view flag) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] != flag) continue;
    if (i + 1 >= words.size()) return std::nullopt;
    const auto v = text::trim(words[i + 1]);
    if (v.empty()) return std::nullopt;
    return std::string(v);
  }
  return std::nullopt;
}

void emit_status(const Json& status, bool json) {
  if (json) {
    std::printf("%s\n", json_text::compact_dumps(status, false).c_str());
    return;
  }
  std::string out = "measured_at=" + str_or(status, "measured_at", "?") +
                    " fresh=" + (bool_or_false(status, "fresh") ? "true" : "false") +
                    " source=" + str_or(status, "source", "?");
  if (status.is_object() && status.contains("resolver_unavailable") && status["resolver_unavailable"].is_string()) {
    out += " resolver_unavailable=" + status["resolver_unavailable"].get<std::string>();
  }
  if (const Json* lanes = array_at(status, "lanes")) {
    for (const auto& lane : *lanes) {
      const auto reset = epoch_at(lane, "reset_epoch");
      const auto passed = epoch_at(lane, "reset_passed_epoch");
      const Json* tz = array_at(lane, "missing_reset_timezone");
      out += "\n" + str_or(lane, "lane", "?") + " [" + str_or(lane, "state", "?") + "] reset=" +
             (reset ? provider_cap::epoch_to_rfc3339(*reset) : std::string("unknown")) +
             (passed ? " reset_passed=" + provider_cap::epoch_to_rfc3339(*passed) : std::string()) +
             " missing_tz=" + std::to_string(tz ? tz->size() : 0);
      if (const Json* members = array_at(lane, "members")) {
        for (const auto& m : *members) {
          out += "\n  " + str_or(m, "name", "?") + " capped=" + (bool_or_false(m, "capped") ? "true" : "false") +
                 " held=" + str_or(m, "held", "-") + " tail_unknown=" + str_or(m, "cap_unknown", "-");
        }
      }
    }
  }
  out += "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
}

int run_provider_cap(std::span<const std::string> words) {
  const std::string first = words.empty() ? std::string() : words[0];
  if (first == "status") return run_status_at(words.subspan(1), provider_cap::now_epoch_secs());
  if (first == "decide") return run_decide(words.subspan(1));
  if (first == "vault") return claude_vault::run(words.subspan(1));
  std::fputs(kUsage, stderr);
  return 2;
}

std::optional<std::string> run_jiv_output(const std::vector<std::string>& args,
                                          const std::optional<std::filesystem::path>& cwd,
                                          std::chrono::nanoseconds timeout) {
  if (timeout < std::chrono::nanoseconds::zero()) timeout = std::chrono::nanoseconds::zero();
  if (timeout > kLongest) timeout = kLongest;
  bounded_cmd::Command cmd(scrape::jiv_bin(), args);
  cmd.cwd = cwd;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  auto r = bounded_cmd::output_until(std::move(cmd), deadline);
  if (!r || r->timed_out || !r->success() || r->out.empty() || !text::valid_utf8(r->out)) return std::nullopt;
  return std::move(r->out);
}

}  // namespace jiv::provider_cap_verbs
