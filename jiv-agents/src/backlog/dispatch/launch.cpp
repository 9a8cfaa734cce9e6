/*
 * Handles what surrounds a `jiv agents spawn` run: it builds the argument list, judges the
 * finished run and journals the dispatch. classify_spawn turns exit code and output into either a
 * launch identity or a SpawnFailure, relying on spawn_receipt_identity to find the identity of a
 * thread launch. territory_stamp separately asks this program for a node's territory verdict, and
 * finish_spawn writes the finished record to the event journal. The functions keep no state
 * between calls.
 */
#include "backlog/dispatch/launch.h"

#include <cstdio>
#include <system_error>

#include "backlog/advance_base/lookups.h"
#include "backlog/advance_base/result.h"
#include "base/json_text/json_text.h"
#include "base/text/lines.h"
#include "base/text/text.h"
#include "journal/events/events.h"
#include "os/private_mode/private_mode.h"

namespace jiv::backlog::advance_dispatch {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// The output's lines; a final line feed ends the last line rather than opening
// an empty one.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The lines are views into `text`, so the caller's string must outlive them.
  auto out = text::lines_dropping_cr(text);
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::string launch_trim(std::string_view s) { return std::string(text::trim(s, text::Blanks::Unicode)); }

// Exactly eight lower-case hex digits: "0199ab3f" passes, "0199AB3F" and a full session id do not.
bool is_head8(std::string_view id) {
  if (id.size() != 8) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::vector<std::string> node_spawn_argv(const NodeSpawnArgs& a, const std::optional<std::string>& cwd,
                                         const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> v{"--harness", a.harness, "--substrate", a.substrate};
  // At most one of these is passed, the provider ahead of the route and the route ahead of the
  // configured one. The configured route applies to claude only; other harnesses launch without
  // it.
  if (a.provider) {
    v.insert(v.end(), {"--provider", *a.provider});
  } else if (a.route) {
    v.insert(v.end(), {"--route", *a.route});
  } else if (a.config_route && a.cli == "claude") {
    v.insert(v.end(), {"--route", *a.config_route});
  }
  if (a.account) {
    // For another harness the account is dropped with a message on standard error, and the launch
    // goes on without it.
    if (a.cli == "claude")
      v.insert(v.end(), {"--account", *a.account});
    else
      std::fprintf(stderr, "advance: grid account %s skipped (claude-only, harness %s)\n",
                   text::debug_quoted(*a.account).c_str(), text::debug_quoted(a.cli).c_str());
  }
  // An empty directory counts as none, so the list carries exactly one of --cwd and --fresh.
  if (cwd && !cwd->empty())
    v.insert(v.end(), {"--cwd", *cwd});
  else
    v.push_back("--fresh");
  if (a.model) v.insert(v.end(), {"--model", *a.model});
  if (!a.permission_mode.empty() && a.cli == "claude") v.insert(v.end(), {"--permission-mode", a.permission_mode});
  if (a.dispatch_account) v.insert(v.end(), {"--dispatch-account", *a.dispatch_account});
  for (const auto& [flag, value] : extra) v.insert(v.end(), {flag, value});
  v.insert(v.end(), {"--node", a.node_id});
  if (a.slug) v.insert(v.end(), {"--slug", *a.slug});
  if (a.session_phase) v.insert(v.end(), {"--session-phase", *a.session_phase});
  // The command is a bare positional argument and stays last; new flags belong before this line.
  v.insert(v.end(), {"--name", a.agent_name, a.command});
  return v;
}

// Code 78 lies in the first range, but classify_spawn deals with it before it asks here. Codes
// outside the table, such as 1 or 2, have no class.
std::optional<std::string> exit_class(int code) {
  if ((code >= 75 && code <= 80) || code == 86 || code == 88) return "capacity-refused";
  if ((code >= 81 && code <= 83) || code == 87) return "gate-unavailable";
  if (code == 84) return "state-root-ungranted";
  if (code == 85) return "sandbox-unreachable";
  return std::nullopt;
}

Result<std::string, advance::SpawnFailure> classify_spawn(const NodeSpawnArgs& a, int code, const std::string& out,
                                                          const std::string& err) {
  using advance::SpawnFailure;
  if (code != 0) {
    const std::string stderr_text = launch_trim(err);
    // Standard error explains a failure best; standard output is used only when it is blank. This
    // is a reference to one of two strings that both live to the end of the block.
    const std::string& source = stderr_text.empty() ? out : stderr_text;
    SpawnFailure f;
    // The checks run from specific to general, because exit 2 alone does not tell a duplicate from
    // other errors. The text decides, and both duplicate cases return without setting an exit
    // code.
    if (code == 2 && stderr_text.find("already exists") != std::string::npos) {
      f.message = "agent " + a.agent_name + " already exists";
      f.cls = SpawnFailure::Class::duplicate;
      return Err(std::move(f));
    }
    // Has to come before the general case, which would label 78 "capacity-refused" and lose the
    // retry time. That time is read from standard output even when the detail came from standard
    // error.
    if (code == 78) {
      f.detail = advance::gate_refusal_detail(source);
      f.message = "jiv agents spawn exited 78 (slot queue refused): " + f.detail;
      if (auto at = advance::slot_queue_retry_at(out)) f.retry = advance::RetryAt{*at};
      f.exit_code = 78;
      f.cls = SpawnFailure::Class::slot_queue;
      return Err(std::move(f));
    }
    // Both phrases are needed: a refusal with another verdict is no duplicate and falls through to
    // the general failure with exit code 2.
    if (code == 2 && stderr_text.find("node dispatch refused") != std::string::npos &&
        stderr_text.find("verdict=already-running") != std::string::npos) {
      f.message = "door refused " + a.node_id + ": " + advance::first_chars(stderr_text, 120);
      f.cls = SpawnFailure::Class::duplicate;
      return Err(std::move(f));
    }
    // Code 84 reads "jiv agents spawn exited 84 (state-root-ungranted): ..." while code 1 has no
    // bracketed class.
    f.detail = advance::gate_refusal_detail(source);
    auto cls = exit_class(code);
    f.message = "jiv agents spawn exited " + std::to_string(code) + (cls ? " (" + *cls + ")" : "") + ": " + f.detail;
    f.exit_code = code;
    return Err(std::move(f));
  }
  // Other substrates need no receipt: a zero exit is enough, and the output is not looked at.
  if (a.substrate != "thread") return std::string("headless");
  std::string id = spawn_receipt_identity(out);
  SpawnFailure f;
  // A thread launch without an identity is reported as a failure despite its zero exit. The
  // message quotes up to 200 characters of the output, or of the error text if the output is
  // blank.
  if (id.empty()) {
    std::string shown = launch_trim(out).empty() ? launch_trim(err) : launch_trim(out);
    f.message = "jiv agents spawn exit 0 but no launch-identity receipt: " + advance::first_chars(shown, 200);
    return Err(std::move(f));
  }
  // Eight hex digits leave out the low 16 bits of a 48-bit millisecond timestamp. That is 65,536
  // ms, so launches within the same 65.536 seconds can share these digits and the identity would
  // not be unique.
  if (launch_trim(a.cli) == "codex" && is_head8(launch_trim(id))) {
    f.message = "jiv agents spawn receipt carries a codex head-8 launch identity (" + id +
                "): use the full session_id or pane; codex head-8 is a 65.536-second timestamp bucket";
    return Err(std::move(f));
  }
  return id;
}

std::vector<std::string> spawn_note_lines(const std::string& err) {
  std::vector<std::string> notes;
  for (auto line : lines_of(err)) {
    // The prefix must open the line and is kept in the note. Collection stops at 20 notes, however
    // much the child wrote.
    if (line.rfind("jiv agents spawn: ", 0) != 0) continue;
    notes.push_back(launch_trim(line));
    if (notes.size() == 20) break;
  }
  return notes;
}

std::string spawn_receipt_identity(const std::string& out) {
  for (auto line : lines_of(out)) {
    // A cheap text check that spares ordinary output lines the JSON parse. A line that passes but
    // is no JSON object is skipped as well, so log text may surround the receipt.
    if (line.find("\"short_id\"") == std::string_view::npos &&
        line.find("\"harness_session_id\"") == std::string_view::npos &&
        line.find("\"session_id\"") == std::string_view::npos)
      continue;
    auto j = json_text::parse(text::trim(line));
    if (!j || !j->is_object()) continue;
    auto str = [&](const char* key) -> std::string {
      auto it = j->find(key);
      return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string short_id = str("short_id");
    if (!short_id.empty()) return short_id;
    // The presence of `harness_session_id` decides, not its value: if it is there but empty or no
    // string, `session_id` on that line is not consulted and the search moves to the next line.
    std::string session = j->contains("harness_session_id") ? str("harness_session_id") : str("session_id");
    if (!session.empty()) return session;
  }
  return {};
}

// No value means the verdict could not be obtained, and each such path prints a warning. A child
// that exits 0 with unreadable output instead gives a pair of nulls.
std::optional<std::pair<Json, Json>> territory_stamp(const std::string& node_id) {
  auto program = advance::own_program();
  if (!program) {
    std::fprintf(stderr, "advance: WARNING: territory verdict unreadable for %s: no binary\n", node_id.c_str());
    return std::nullopt;
  }
  auto run = advance::bounded_command_env(*program, {"territory-verdict", "--node", node_id}, 60, {});
  if (!run) {
    std::fprintf(stderr, "advance: WARNING: territory verdict unreadable for %s: %s\n", node_id.c_str(),
                 run.error().c_str());
    return std::nullopt;
  }
  if (run->code != 0) {
    std::fprintf(stderr, "advance: WARNING: territory verdict unreadable for %s: exit %d %s\n", node_id.c_str(),
                 run->code, advance::first_chars(launch_trim(run->err), 120).c_str());
    return std::nullopt;
  }
  Json v = json_text::parse(launch_trim(run->out)).value_or(Json(nullptr));
  // Keeps a missing key apart from one that holds null. A `kingless` of null therefore still wins
  // over `leadless`, which is used only when `kingless` is absent.
  auto member = [&](const char* key) -> std::optional<Json> {
    if (!v.is_object()) return std::nullopt;
    auto it = v.find(key);
    return it == v.end() ? std::nullopt : std::optional<Json>(*it);
  };
  // The verdict names its flag for a territory without a lead "leadless"; the
  // record and the engine read it as "kingless".
  Json kingless = member("kingless").value_or(member("leadless").value_or(Json(nullptr)));
  return std::make_pair(member("territory").value_or(Json(nullptr)), kingless);
}

// An explicit journal path wins over the default one. A record that is no object is not journaled
// and gives an empty id.
std::string finish_spawn(const Json& record, const std::optional<fs::path>& journal) {
  std::optional<fs::path> path = journal ? journal : advance::advance_events_path(std::nullopt);
  if (record.is_object() && path) {
    // Neither this error nor the result of the emit is consulted: the returned id depends on the
    // record alone.
    std::error_code ec;
    if (path->has_parent_path()) private_mode::create_private_directories(path->parent_path(), ec);
    events::EventEmitter emitter(*path, "backlog");
    (void)emitter.emit_fields("dispatch_spawned", record);
  }
  if (record.is_object()) {
    auto it = record.find("short_id");
    if (it != record.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

}  // namespace jiv::backlog::advance_dispatch
