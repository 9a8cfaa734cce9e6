/*
 * Builds what the hooks write: the block answer on standard output, and guard and tick events in
 * journals. JIV_EVENTS_PATH redirects guard decisions and the side-file directory, while ticks go
 * to the project journal and to the one global_events_path finds. Journal trouble is kept apart
 * from the answer, which emit_block prints without touching a journal.
 */
#include "hooks/core/outputs.h"

#include <cstdio>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "journal/event_store/append.h"
#include "loopcheck/engine/loopcheck.h"
#include "loops/tick_ledger/tick_ledger.h"
#include "os/env/env.h"

namespace jiv::hook {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// The first `n` characters (not bytes) of `s`.
std::string first_chars(std::string_view s, size_t n) {
  return std::string(text::first_code_points(s, n));
}

}  // namespace

// The reason is stored twice, at the top level and in the PreToolUse part, and the two must stay
// equal.
std::string block_json(std::string_view reason) {
  Json o = Json::object();
  o["decision"] = "block";
  o["reason"] = std::string(reason);
  Json h = Json::object();
  h["hookEventName"] = "PreToolUse";
  h["permissionDecision"] = "deny";
  h["permissionDecisionReason"] = std::string(reason);
  o["hookSpecificOutput"] = std::move(h);
  // By default dump throws on invalid UTF-8; `replace` substitutes U+FFFD so that a refusal still
  // gets out.
  return o.dump(-1, ' ', false, Json::error_handler_t::replace);
}

int emit_block(std::string_view reason) {
  std::string line = block_json(reason);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return 0;
}

fs::path guard_journal(const fs::path& dir) {
  if (auto p = env::nonempty("JIV_EVENTS_PATH")) return fs::path(*p);
  return paths::events_path(dir);
}

void emit_guard_decision(const fs::path& dir, std::string_view guard, std::string_view tool, bool blocked) {
  Json ev = Json::object();
  ev["ts"] = time_text::rfc3339_nanos(time_text::now());
  ev["type"] = "guard_decision";
  Json data = Json::object();
  data["guard"] = std::string(guard);
  data["decision"] = blocked ? "block" : "allow";
  // Made valid UTF-8 first, so that a malformed tool name cannot spoil the journal line.
  data["tool"] = text::utf8_lossy(tool);
  ev["data"] = std::move(data);
  ev["source"] = "hook";
  // The guard's answer to the harness never waits on its journal, and a hook
  // that journals several decisions inside one batch scope commits them once.
  event_store::append_or_hold(guard_journal(dir), json_text::compact_dumps(ev, false));
}

void emit_tick(const fs::path& dir, std::string_view decision, std::string_view reason, std::string_view driver,
               std::string_view session) {
  fs::path project = paths::events_path(dir);
  // The project path is also the fallback, so both names can mean one file; that case must still
  // give one line.
  fs::path global = global_events_path(project);
  std::error_code ec;
  // Errors go to `ec` and are ignored, so a directory that cannot be made does not throw here.
  if (project.has_parent_path()) fs::create_directories(project.parent_path(), ec);
  if (global.has_parent_path()) fs::create_directories(global.parent_path(), ec);
  std::string detail = "driver=" + std::string(driver) + " decision=" + std::string(decision) +
                       " reason=" + std::string(reason.empty() ? std::string_view("live") : reason);
  if (!session.empty()) detail += " session=" + first_chars(session, 8);
  // The stop hook has no cadence: it fires when a session stops.
  Json data = tick_ledger::tick_data("stop_hook", "hook:target-stop-hook", 1, std::nullopt, text::utf8_lossy(detail), 0);
  loopcheck::fire_history::emit_to_both(project, global, "control_plane_tick", data);
}

fs::path events_space(const fs::path& dir) {
  if (auto p = env::nonempty("JIV_EVENTS_PATH")) {
    fs::path e(*p);
    // "/x/events.jsonl" gives "/x"; a bare "events.jsonl" has no parent, so the project's space is
    // used.
    if (e.has_parent_path()) return e.parent_path();
  }
  return paths::space_dir(dir);
}

fs::path global_events_path(const fs::path& fallback) {
  // Unlike JIV_EVENTS_PATH, a set but empty value is taken as it stands and stops the search.
  if (auto g = env::var("GLOBAL_EVENTS_PATH")) return fs::path(*g);
  return loopcheck::default_global_events_path().value_or(fallback);
}

}  // namespace jiv::hook
