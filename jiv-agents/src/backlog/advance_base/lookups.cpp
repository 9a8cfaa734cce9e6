/*
 * Answers the questions the advance steps share, by running a child of the same program, by
 * looking up claims, or by reading settings, the environment and stamps. own_program() finds the
 * executable, select_read() runs it within child_bounds() and unpacks its receipt, and next_node()
 * and held_questions() build on that. The held-question cache and the test overrides are one
 * instance per process; the cache has a lock, the overrides have none and must be set before other
 * threads call in.
 */
#include "backlog/advance_base/lookups.h"

#include <system_error>

#include "backlog/advance_base/internal/process_state.h"
#include "backlog/advance_base/settings.h"
#include "backlog/advance_base/spawn_failure.h"
#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/lease.h"
#include "home/paths/paths.h"
#include "os/census/census.h"
#include "os/env/env.h"

namespace jiv::backlog::advance {

namespace internal {

HeldCache& held_cache() {
  static HeldCache cache;
  return cache;
}

TestSeams& test_seams() {
  static TestSeams seams;
  return seams;
}

}  // namespace internal

namespace {

// A steady clock keeps the cache's age right when the wall clock is changed.
std::chrono::steady_clock::time_point steady_now() {
  auto& clock = internal::test_seams().clock;
  return clock ? clock() : std::chrono::steady_clock::now();
}

std::optional<fs::path> current_dir() {
  std::error_code ec;
  auto p = fs::current_path(ec);
  if (ec) return std::nullopt;
  return p;
}

}  // namespace

std::optional<std::string> own_program() {
  // A test's empty override stands for a program that cannot be found.
  if (auto& o = internal::test_seams().own_program) return o->empty() ? std::nullopt : o;
  std::error_code ec;
  auto exe = census::own_executable(ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.string();
}

// The result may point into the test override, so read it at once rather than keep the reference.
const ChildBounds& child_bounds() {
  static const ChildBounds defaults;
  auto& b = internal::test_seams().bounds;
  return b ? *b : defaults;
}

Result<Json, std::string> select_read(const std::string& verb, const std::vector<std::string>& extra) {
  auto program = own_program();
  if (!program) return Err(std::string("select-read: no jiv-agents binary"));
  std::vector<std::string> args{"select-read", verb};
  args.insert(args.end(), extra.begin(), extra.end());
  auto run = bounded_command_env(*program, args, child_bounds().select_read, {});
  if (!run) return Err("select-read " + verb + ": " + run.error());
  std::string error;
  auto receipt = json_text::parse(text::trim(run->out), &error);
  if (!receipt) return Err("select-read " + verb + ": unreadable receipt: " + error);
  // A receipt that is no object, or a field that is no string, gives the fallback; `[1]` thus has
  // an empty status and ends as "failed".
  auto text_of = [&](const char* key, const char* fallback) {
    if (receipt->is_object()) {
      auto it = receipt->find(key);
      if (it != receipt->end() && it->is_string()) return it->get<std::string>();
    }
    return std::string(fallback);
  };
  std::string status = text_of("status", "");
  if (status == "ok") {
    auto it = receipt->find("answer");
    return it == receipt->end() ? Json(nullptr) : *it;
  }
  if (status == "unmeasured") return Err("select-read " + verb + ": unmeasured: " + text_of("detail", ""));
  return Err("select-read " + verb + ": " + text_of("detail", "failed"));
}

Result<Json, std::string> next_node(const std::optional<std::string>& project) {
  std::vector<std::string> extra;
  if (project) extra = {"--project", *project};
  return select_read("next", extra);
}

std::map<std::string, std::string> held_questions() {
  auto& cache = internal::held_cache();
  std::lock_guard lock(cache.mutex);
  // Taken after the lock, so a caller that waited compares against the present, and before the
  // child runs, so the 30 s count from the start of the read.
  const auto now = steady_now();
  if (cache.entry && now - cache.entry->first < std::chrono::seconds(30)) return cache.entry->second;
  std::map<std::string, std::string> held;
  if (auto answer = select_read("held", {}); answer && answer->is_object()) {
    for (auto it = answer->begin(); it != answer->end(); ++it) {
      // One value that is not a string discards the whole answer, so callers do not get a partial
      // map.
      if (!it->is_string()) {
        held.clear();
        break;
      }
      held[it.key()] = it->get<std::string>();
    }
  }
  // Stored after a failed read as well, so a broken child is not started again on every call.
  cache.entry = std::make_pair(now, held);
  return held;
}

std::optional<std::string> walker_key() {
  auto here = current_dir();
  if (!here) return std::nullopt;
  if (auto root = paths::canonical_repo_root(*here)) return "walker:" + root->string();
  return "walker:" + here->string();
}

// The key uses `root` exactly as given, so the caller must pass it as walker_key() would spell it.
bool walker_live_at(const std::string& root) {
  auto [state, record] = claims::status("walker:" + root, fs::path(root));
  return state == claims::ClaimState::Live || state == claims::ClaimState::Suspect;
}

std::pair<bool, std::string> auto_continue_resolve(const std::optional<fs::path>& root) {
  if (!advance_settings::autonomy_master_enabled(root)) return {false, "autonomy"};
  auto v = env::var("JIV_AUTO_CONTINUE");
  // Only an unset or non-UTF-8 variable leaves the choice to the settings; an empty or unknown
  // value is an answer and means off.
  if (!v || !text::valid_utf8(*v)) return {advance_settings::auto_continue_enabled_setting(root), "config"};
  std::string t(text::trim(*v, text::Blanks::Unicode));
  for (auto& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return {t == "1" || t == "on" || t == "yes" || t == "true", "env"};
}

std::int64_t guard_staleness_days(const std::optional<fs::path>& root) {
  Json merged = advance_settings::load_merged(root);
  auto b = merged.find("backlog");
  if (b != merged.end() && b->is_object()) {
    auto d = b->find("staleness_days");
    if (d != b->end() && d->is_number_integer()) {
      // A value above INT64_MAX would not fit the signed result, so it gets the default.
      if (d->is_number_unsigned() && d->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return 21;
      return d->get<std::int64_t>();
    }
  }
  return 21;
}

std::optional<double> rfc3339_to_epoch(std::string_view text) {
  auto t = time_text::parse_rfc3339(text::trim(text));
  if (!t) return std::nullopt;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
  return static_cast<double>(ms) / 1000.0;
}

}  // namespace jiv::backlog::advance
