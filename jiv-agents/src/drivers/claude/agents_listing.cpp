/*
 * Asks the claude program for its agents as JSON and turns the answer into snapshots, raw rows and
 * the config directory to use for a removal. One bounded command run feeds both the parsed road,
 * where rows become ClaudeAgentRow values, and the raw road, which hands the JSON objects on; both
 * leave interactive rows out. A parsed snapshot marked unknown says why in its warnings, and an
 * agent missing from it may still exist. The union adds the rows of each isolated account to those
 * of the default listing.
 */
#include "drivers/claude/agents_listing.h"

#include <csignal>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "drivers/claude/claude_program.h"
#include "drivers/claude/config_dirs.h"
#include "drivers/claude/launch_text.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::claude_roster {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

constexpr uint64_t kListingSecs = 15;

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string os_text(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

std::optional<std::string> nonempty_string(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

const Json* member(const Json& row, const char* key) {
  auto it = row.find(key);
  return it == row.end() ? nullptr : &*it;
}

bool is_interactive(const Json& row) {
  const Json* k = member(row, "kind");
  return k && k->is_string() && k->get_ref<const std::string&>() == "interactive";
}

// A pid must fit 32 bits: 4294967295 is taken, 4294967296 and -1 give none. Unsigned values are
// tested first because is_number_integer is true for them too.
std::optional<std::uint32_t> pid_of(const Json& row) {
  const Json* p = member(row, "pid");
  if (!p) return std::nullopt;
  if (p->is_number_unsigned()) {
    auto v = p->get<std::uint64_t>();
    if (v <= 0xffffffffULL) return static_cast<std::uint32_t>(v);
    return std::nullopt;
  }
  if (p->is_number_integer()) {
    auto v = p->get<std::int64_t>();
    if (v >= 0 && v <= 0xffffffffLL) return static_cast<std::uint32_t>(v);
    return std::nullopt;
  }
  if (p->is_number_float()) {
    double d = p->get<double>();
    // The range is checked before the casts, as converting a double that does not fit is
    // undefined. 12.0 gives 12 and 12.5 gives none.
    if (d >= 0 && d < 4294967296.0 && d == static_cast<double>(static_cast<std::uint64_t>(d)))
      return static_cast<std::uint32_t>(d);
  }
  return std::nullopt;
}

// Adds a warning and gives none when the row has no short id; other missing or mistyped fields
// only stay empty. pos serves just to name the row in the warning.
std::optional<ClaudeAgentRow> parse_row(const Json& row, std::size_t pos, std::vector<std::string>& warnings) {
  std::optional<std::string> sid;
  // A string short_id is preferred to id even when it is empty, and the row is then skipped.
  if (const Json* s = member(row, "short_id"); s && s->is_string())
    sid = s->get<std::string>();
  else if (const Json* i = member(row, "id"); i && i->is_string())
    sid = i->get<std::string>();
  if (!sid || sid->empty()) {
    warnings.push_back(fmt::format("claude agents row {} has no usable short id; skipped", pos));
    return std::nullopt;
  }
  std::optional<std::string> state;
  if (const Json* s = member(row, "state"); s && s->is_string())
    state = s->get<std::string>();
  else if (const Json* st = member(row, "status"); st && st->is_string())
    state = st->get<std::string>();
  ClaudeAgentRow r = ClaudeAgentRow::make(std::move(*sid), std::move(state));
  r.pid = pid_of(row);
  // The first spelling decides once it is a string: an empty session_id leaves no session id,
  // without a look at sessionId.
  if (const Json* s = member(row, "session_id"); s && s->is_string())
    r.session_id = nonempty_string(row, "session_id");
  else
    r.session_id = nonempty_string(row, "sessionId");
  r.name = nonempty_string(row, "name");
  r.cwd = nonempty_string(row, "cwd");
  return r;
}

std::optional<Json> parse_document(const std::string& out, std::string& error) {
  try {
    return Json::parse(out);
  } catch (const Json::exception& e) {
    error = e.what();
    return std::nullopt;
  }
}

}  // namespace

ClaudeAgentRow ClaudeAgentRow::make(std::string short_id, std::optional<std::string> state) {
  ClaudeAgentRow r;
  r.short_id = std::move(short_id);
  if (state) r.state = lower_ascii(std::move(*state));
  return r;
}

// A row without a state is not taken as ended; without require_pid it counts as live. The state is
// lowered again, so one that did not go through make compares the same.
bool ClaudeAgentRow::has_live_process(bool require_pid) const {
  if (state) {
    std::string s = lower_ascii(*state);
    if (s == "done" || s == "failed" || s == "stopped") return false;
  }
  return require_pid ? pid.has_value() : true;
}

ClaudeAgentsSnapshot ClaudeAgentsSnapshot::make_unknown(std::string reason) {
  ClaudeAgentsSnapshot s;
  s.unknown = true;
  s.warnings.push_back(std::move(reason));
  return s;
}

// The first match wins. In a union the default rows come first, so they hide an account row with
// the same short id.
const ClaudeAgentRow* ClaudeAgentsSnapshot::find(const std::string& short_id) const {
  for (const auto& r : rows)
    if (r.short_id == short_id) return &r;
  return nullptr;
}

// The error side covers a command that could not start, be waited for or finish in time; a
// non-zero exit is a normal result with success false.
Result<ListingOutput, std::string> run_all_agents_command_in(const std::optional<fs::path>& config) {
  bounded_cmd::Command cmd(claude_program::program(), {"agents", "--json", "--all"});
  cmd.cwd = fs::path("/");
  if (config) cmd.env["CLAUDE_CONFIG_DIR"] = config->string();
  cmd.linger_after_exit = std::chrono::milliseconds(500);
  // The runner kills the whole group at the deadline, or soon after the listing has
  // exited, so a grandchild holding the pipes cannot keep the caller waiting.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kListingSecs);
  auto run = bounded_cmd::output_until(std::move(cmd), deadline);
  if (!run) {
    const auto& e = run.error();
    // Rests on the start of the runner's own error text, so a rewording there would turn wait
    // failures into start failures.
    if (e.text.rfind("wait for", 0) == 0)
      return Err(fmt::format("claude agents --json --all wait failed: {}", os_text(e.os_error)));
    return Err(
        fmt::format("claude agents --json --all failed to start: {}", e.os_error ? os_text(e.os_error) : e.text));
  }
  // A kill alone is no proof of a timeout, as something else may have sent it; the clock must have
  // passed the deadline too.
  if (run->signal() == SIGKILL && std::chrono::steady_clock::now() >= deadline)
    return Err(fmt::format("claude agents --json --all timed out after {}s", kListingSecs));
  return ListingOutput{std::move(run->out), std::move(run->err), run->success()};
}

// Accepts a bare array or an object with an agents array; anything else gives an unknown snapshot.
// An empty array is a good answer: no rows, no warnings, not unknown.
ClaudeAgentsSnapshot parse_all_agents(const std::string& out) {
  std::string error;
  auto doc = parse_document(out, error);
  if (!doc) return ClaudeAgentsSnapshot::make_unknown("claude agents --json --all parse failure: " + error);
  const Json* list = nullptr;
  if (doc->is_array()) {
    list = &*doc;
  } else if (doc->is_object()) {
    const Json* agents = member(*doc, "agents");
    if (!agents || !agents->is_array())
      return ClaudeAgentsSnapshot::make_unknown("claude agents --json --all response missing agents array");
    list = agents;
  } else {
    return ClaudeAgentsSnapshot::make_unknown("claude agents --json --all response has an unexpected shape");
  }
  ClaudeAgentsSnapshot snap;
  std::size_t candidates = 0;
  for (std::size_t pos = 0; pos < list->size(); ++pos) {
    const Json& row = (*list)[pos];
    if (!row.is_object()) {
      snap.warnings.push_back(fmt::format("claude agents row {} is not an object; skipped", pos));
      continue;
    }
    // Neither a candidate nor a warning, so a listing of only interactive rows is known and empty.
    if (is_interactive(row)) continue;
    ++candidates;
    if (auto r = parse_row(row, pos, snap.warnings)) snap.rows.push_back(std::move(*r));
  }
  // Warnings with no row kept leave nothing to trust: absence proves nothing then.
  if (!snap.warnings.empty() && snap.rows.empty()) {
    snap.unknown = true;
    // For [{}] row 0 is skipped with a warning, candidates is 1, and "0 of 1" is added. For [5]
    // candidates stays 0 and only the row's own warning remains.
    if (candidates > 0)
      snap.warnings.push_back(fmt::format("0 of {} Claude agent rows parsed; agent list is unverified", candidates));
  }
  return snap;
}

ClaudeAgentsSnapshot read_all_agents() { return read_all_agents_in(std::nullopt); }

ClaudeAgentsSnapshot read_all_agents_in(const std::optional<fs::path>& config) {
  auto run = run_all_agents_command_in(config);
  if (!run) return ClaudeAgentsSnapshot::make_unknown(run.error());
  if (!run->success)
    return ClaudeAgentsSnapshot::make_unknown(
        "claude agents --json --all exited non-zero: " +
        std::string(text::trim(text::utf8_lossy(run->err), text::Blanks::Unicode)));
  return parse_all_agents(run->out);
}

// One unknown listing makes the union unknown, yet the rows that were read stay: a row found can
// be used, a missing one proves nothing.
ClaudeAgentsSnapshot read_all_agents_union() {
  ClaudeAgentsSnapshot base = read_all_agents();
  ClaudeAgentsSnapshot u;
  u.unknown = base.unknown;
  u.rows = base.rows;
  // A known default listing's per-row notes are its own business.
  if (base.unknown) u.warnings = base.warnings;
  for (const auto& [id, dir] : isolated_account_dirs()) {
    auto run = run_all_agents_command_in(dir);
    ClaudeAgentsSnapshot acc = run ? parse_all_agents(run->out) : ClaudeAgentsSnapshot::make_unknown(run.error());
    for (auto& r : acc.rows) {
      // Marks where the row came from; default rows carry no account, which removal_config_dir
      // relies on.
      r.account = id;
      u.rows.push_back(std::move(r));
    }
    u.warnings.insert(u.warnings.end(), acc.warnings.begin(), acc.warnings.end());
    u.unknown = u.unknown || acc.unknown;
  }
  return u;
}

// Rows are passed on as they came, even without a short id. A failure of the whole listing gives
// one warning and no rows.
std::pair<std::vector<Json>, std::vector<std::string>> read_all_agents_raw() {
  static constexpr const char* kFallback = "falling back to registry-only view";
  std::pair<std::vector<Json>, std::vector<std::string>> out;
  auto& [rows, warnings] = out;
  auto run = run_all_agents_command_in(std::nullopt);
  if (!run) {
    warnings.push_back(
        fmt::format("claude agents --json failed to start ({}); live_status unavailable, {}", run.error(), kFallback));
    return out;
  }
  if (!run->success) {
    std::string said(text::trim(text::utf8_lossy(run->err), text::Blanks::Unicode));
    if (said.empty()) said = std::string(text::trim(text::utf8_lossy(run->out), text::Blanks::Unicode));
    warnings.push_back(fmt::format("claude agents --json exited non-zero; stderr: '{}'; {}",
                                   claude_ask::first_chars(said, 200), kFallback));
    return out;
  }
  std::string error;
  auto doc = parse_document(run->out, error);
  if (!doc) {
    warnings.push_back(fmt::format("claude agents --json parse failure: {}; {}", error, kFallback));
    return out;
  }
  const Json* list = nullptr;
  if (doc->is_array()) {
    list = &*doc;
  } else if (doc->is_object()) {
    const Json* agents = member(*doc, "agents");
    if (!agents || !agents->is_array()) {
      warnings.push_back(fmt::format("claude agents --json response missing 'agents' array; {}", kFallback));
      return out;
    }
    list = agents;
  } else {
    warnings.push_back(fmt::format("claude agents --json response has unexpected shape; {}", kFallback));
    return out;
  }
  for (std::size_t pos = 0; pos < list->size(); ++pos) {
    const Json& row = (*list)[pos];
    if (!row.is_object()) {
      warnings.push_back(fmt::format("claude agents --json row {} is not an object; skipped", pos));
      continue;
    }
    if (!is_interactive(row)) rows.push_back(row);
  }
  return out;
}

// An empty optional in a success means the default config directory; an error means an account
// that has no configured directory. The listed row outranks the account given by the caller, which
// counts only when no row has the short id.
Result<std::optional<fs::path>, std::string> removal_config_dir(const ClaudeAgentsSnapshot& snap,
                                                                const std::string& short_id,
                                                                const std::optional<std::string>& account) {
  std::string want;
  if (const ClaudeAgentRow* row = snap.find(short_id)) {
    if (!row->account) return std::optional<fs::path>();
    want = *row->account;
  } else {
    if (!account) return std::optional<fs::path>();
    want = *account;
  }
  for (const auto& [id, dir] : isolated_account_dirs())
    if (id == want) return std::optional<fs::path>(dir);
  return Err(fmt::format("claude account root '{}' is not configured", want));
}

}  // namespace jiv::claude_roster
