/*
 * Decides which attach ids of a registry document still belong to a running process. A claude row
 * that claims life is first tested by its pid and recorded start time through a ProcessView. Rows
 * that fail become candidates, and the command lines of the running processes are searched for
 * their session ids, which clears a row whose session runs under another pid. The snapshot builds
 * on this: it gathers ids from the registry and the roster, erases the stale ones, and adds the
 * isolated accounts' workers last, so the order decides which source wins.
 */
#include "mux/rows/argv_witness.h"

#include <signal.h>

#include <cerrno>
#include <climits>

#include "base/json_text/json_text.h"
#include "base/time_text/time_text.h"
#include "mux/rows/accounts.h"
#include "mux/rows/merge.h"
#include "mux/rows/registry_rows.h"
#include "os/census/census.h"
#include "os/process_proof/process_proof.h"
#include "os/safe_read/safe_read.h"

namespace jiv::mux_rows::argv_witness {

namespace {

using json_text::Json;

// The first key present decides, even when its value is no string: a row with a numeric `harness`
// and a `provider` of "claude" gives none.
std::optional<std::string> text_of(const Json& row, const char* key, const char* fallback) {
  for (const char* k : {key, fallback}) {
    const auto it = row.find(k);
    if (it != row.end()) return it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
  }
  return std::nullopt;
}

struct Candidate {
  std::string attach_id;
  std::optional<std::string> session;
};

std::optional<std::string> read_text(const std::filesystem::path& p) {
  auto t = safe_read::read_regular(p, safe_read::kStateDocCap);
  return t ? std::optional<std::string>(std::move(*t)) : std::nullopt;
}

}  // namespace

const ProcessView& machine() {
  // Signal 0 delivers nothing and just probes the pid. Errors other than ESRCH, such as EPERM for
  // another user's process, still mean that it exists.
  static const ProcessView view{
      [] { return live_process_argvs(); },
      [](int32_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; },
      [](int32_t pid) { return registry_start_time(pid); },
  };
  return view;
}

std::optional<std::vector<std::string>> live_process_argvs() {
  std::size_t unreadable = 0;
  const auto table = census::process_table(&unreadable);
  // A machine always runs some process: an empty table is one that could not be listed.
  if (table.empty()) return std::nullopt;
  // A process whose argv is unreadable or empty is left out of the list and does not turn the
  // answer into none.
  std::vector<std::string> out;
  for (const auto& row : table)
    if (auto argv = census::argv_of(row.pid); argv && !argv->empty()) {
      std::string line;
      for (const auto& w : *argv) line += (line.empty() ? "" : " ") + w;
      out.push_back(std::move(line));
    }
  return out;
}

std::optional<uint64_t> registry_start_time(int32_t pid) {
  // Guards the cast below, which would turn a negative pid into a large unsigned one.
  if (pid <= 0) return std::nullopt;
  return process_proof::process_start_time(static_cast<uint32_t>(pid));
}

std::optional<std::set<std::string>> stale_live_attach_ids(std::string_view registry_text, const ProcessView& view) {
  std::set<std::string> out;
  const auto doc = json_text::parse(registry_text);
  // Text that is no registry makes no claims, so the answer is an empty set; none is kept for an
  // unreadable process table.
  if (!doc || !doc->is_object()) return out;
  const Json* list = nullptr;
  if (const auto a = doc->find("agents"); a != doc->end())
    list = &*a;
  else if (const auto e = doc->find("entries"); e != doc->end())
    list = &*e;
  if (!list || !list->is_array()) return out;
  std::vector<Candidate> stale;
  for (const auto& row : *list) {
    if (!row.is_object()) continue;
    if (text_of(row, "harness", "provider") != "claude") continue;
    const auto attach = text_of(row, "short_id", "claude_short_id");
    if (!attach || attach->empty()) continue;
    const auto status_it = row.find("status");
    const std::string status = status_it != row.end() && status_it->is_string() ? status_it->get<std::string>() : "";
    // A row without a status passes this test and so counts as a claim of life.
    if (status == "exited" || status == "permanent-dead" || status == "permanent_dead") continue;
    const auto pid_it = row.find("pid");
    // A missing, quoted, negative or fractional pid skips the row, which is then not reported as
    // stale.
    if (pid_it == row.end() || !pid_it->is_number_unsigned()) continue;
    const uint64_t pid = pid_it->get<uint64_t>();
    // Tested before the casts below: 4294967297 would wrap to pid 1, and kill on pid 0 would probe
    // the caller's own process group and succeed.
    bool is_stale = pid < 2 || pid > static_cast<uint64_t>(INT32_MAX);
    if (!is_stale) is_stale = !view.exists(static_cast<int32_t>(pid));
    // An existing pid may have passed to another process, so the start times are compared too.
    // When either one is missing, the row keeps its claim.
    if (!is_stale)
      if (const auto rec = row.find("pid_start_time"); rec != row.end() && rec->is_number_unsigned())
        if (const auto live = view.start_time(static_cast<int32_t>(pid)))
          // Linux derives start times from the boot time, which moves when the
          // wall clock is stepped: a reading within the tolerance is the same process.
          is_stale = !process_proof::same_start_time(rec->get<uint64_t>(), *live);
    if (is_stale) stale.push_back({*attach, text_of(row, "claude_session_uuid", "harness_session_id")});
  }
  if (stale.empty()) return out;
  const auto lines = view.command_lines();
  if (!lines) return std::nullopt;
  for (const auto& c : stale) {
    bool still_runs = false;
    // A session id found anywhere in a command line clears the candidate. One without a session id
    // has nothing to search for and stays stale; an empty id is excluded because it would be found
    // in any line.
    if (c.session && !c.session->empty())
      for (const auto& l : *lines)
        if (l.find(*c.session) != std::string::npos) {
          still_runs = true;
          break;
        }
    if (!still_runs) out.insert(c.attach_id);
  }
  return out;
}

std::optional<std::set<std::string>> live_attach_ids_snapshot(const ProcessView& view) {
  std::set<std::string> ids;
  const auto registry = agents_view::registry_text();
  if (registry) {
    if (const auto rows = agents_view::derive_rows_counted(*registry, time_text::now_epoch_secs()))
      for (const auto& r : rows->rows)
        if (r.attach_id && !r.exited) ids.insert(*r.attach_id);
  }
  if (const auto roster = read_text(agents_view::roster_path()))
    if (const auto workers = agents_view::parse_roster(*roster))
      for (const auto& w : *workers) ids.insert(w.id);
  if (registry) {
    const auto stale = stale_live_attach_ids(*registry, view);
    if (!stale) return std::nullopt;
    // Erases an id whether the registry or the roster read above supplied it.
    for (const auto& id : *stale) ids.erase(id);
  }
  // An isolated account's roster is its own daemon's word, added after the staleness test.
  for (const auto& [id, path] : agents_view::isolated_roster_paths())
    if (const auto roster = read_text(path))
      if (const auto workers = agents_view::parse_roster(*roster))
        for (const auto& w : *workers) ids.insert(w.id);
  return ids;
}

}  // namespace jiv::mux_rows::argv_witness
