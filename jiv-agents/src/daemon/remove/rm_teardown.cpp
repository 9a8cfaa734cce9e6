#include "daemon/remove/rm_teardown.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "daemon/blocking/blocking_bound.h"
#include "drivers/claude/claude_program.h"
#include "drivers/claude/roster_lookups.h"
#include "gc/native/gc_native.h"
#include "home/paths/paths.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/safe_read/safe_read.h"
#include "registry/cleanup/claude_rm.h"
#include "registry/cleanup/worktree_take.h"
#include "registry/rm_tombstone/rm_tombstone.h"
#include "registry/state/validate.h"
#include "resume/wake/claude_stop_child.h"
#include "resume/wake/wake_name.h"

namespace jiv::daemon::rm_teardown {

namespace fs = std::filesystem;
using Json = json_text::Json;

namespace {

int64_t now_secs() { return static_cast<int64_t>(time_text::now_epoch_secs()); }

}  // namespace

bool pane_provably_absent(const std::optional<state::MuxRef>& mux, const PaneProbeFn& probe) {
  if (!mux) return false;
  return probe(mux->session, mux->pane_id) == PaneProbe::absent;
}

std::optional<std::string> stop_key(const state::RegistryEntry& row) {
  if (!row.short_id.empty()) return row.short_id;
  if (row.harness_session_id && !text::trim(*row.harness_session_id).empty()) return row.harness_session_id;
  return std::nullopt;
}

bool claude_stop_confirmed(const std::string& id) {
  if (!claude_rm::valid_harness_id(id)) return false;
  return lifecycle_stop::bounded_claude_stop(id).success();
}

std::optional<std::string> run_claude_rm(const std::string& short_id) {
  auto dir = claude_roster::removal_config_dir_for_short_id(short_id);
  if (!dir) return dir.error();
  return claude_rm::run_claude_rm_in(*dir, short_id);
}

std::string live_row_refusal(const std::string& name, const std::string& row_id, bool row_id_missing, bool list_read,
                             bool still_present, const std::string& warnings) {
  if (row_id_missing)
    return fmt::format(
        "agent {} is still live, but it has no resolvable harness row id, so rm could not run its claude stop and "
        "its presence in `claude agents --json --all` cannot be checked. Forcing it through spends the resume handle "
        "the row still holds. If the session is orphaned, the override for that case is documented in `jiv agents rm "
        "--help`, not here.",
        name);
  if (!list_read)
    return fmt::format(
        "agent {} is still live, and its harness row {}'s presence in `claude agents --json --all` could not be "
        "confirmed (the roster read failed: {}). rm already ran `claude stop`; retry once that read succeeds: rm "
        "re-reads it and proceeds on its own when the row is provably gone. Forcing it through spends the resume "
        "handle on unverified evidence.",
        name, row_id, warnings.empty() ? "no reason recorded" : warnings);
  if (still_present) {
    std::string text = fmt::format(
        "agent {} is still live. rm ran `claude stop`, and its harness row {} is still present in `claude agents "
        "--json --all`, so the stop did not end the session. Do not tear the row down by hand: that spends the "
        "resume handle for nothing, and rm makes the same call itself.",
        name, row_id);
    if (!warnings.empty())
      text += fmt::format(" (the roster read carried warnings, so the list is partial: {})", warnings);
    return text;
  }
  return fmt::format(
      "agent {} is still live, and its harness row {} was not in the parsed rows, but the roster read carried "
      "warnings, so the list is partial and absence is not proof: {}. rm already ran `claude stop`; retry once the "
      "roster reads clean: rm re-reads it and proceeds on its own when the row is provably gone. Forcing it through "
      "spends the resume handle on unverified evidence.",
      name, row_id, warnings);
}

std::optional<StampedTombstone> stamp_removed_session_tombstone(const fs::path& agents_home,
                                                                const state::RegistryEntry& row) {
  if (!row.harness_session_id || text::trim(*row.harness_session_id).empty()) return std::nullopt;
  std::string sid(text::trim(*row.harness_session_id));
  StampedTombstone stamp{sid, row.name, now_secs(), 0};
  auto r = rm_tombstone::record(agents_home, state::effective_harness(row), sid, row.short_id, row.name, row.cwd,
                                row.host_mode.value_or(""));
  stamp.to = now_secs();
  if (!r) {
    wake_name::record(agents_home, sid, row.name);
    return std::nullopt;
  }
  return stamp;
}

void withdraw_tombstone(const fs::path& agents_home, const StampedTombstone& stamp) {
  auto r = rm_tombstone::update_json_array(rm_tombstone::tombstones_path(agents_home), [&](Json& array) {
    for (size_t i = array.size(); i-- > 0;) {
      const Json& e = array[i];
      if (!e.is_object() || e.value("session_id", Json()) != stamp.session_id || e.value("name", Json()) != stamp.name)
        continue;
      auto at = e.find("removed_at");
      if (at == e.end() || !at->is_number_integer()) continue;
      int64_t t = at->get<int64_t>();
      if (t < stamp.from || t > stamp.to) continue;
      array.erase(array.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  });
  if (!r)
    std::fprintf(stderr, "daemon: the tombstone of %s could not be withdrawn: %s\n", stamp.name.c_str(),
                 r.error().c_str());
}

void cleanup_lead_manifest(const state::RegistryEntry& row) {
  if (!row.role_scope || row.role_scope->empty()) return;
  const std::string& scope = *row.role_scope;
  if (scope.find("..") != std::string::npos || scope.find('/') != std::string::npos ||
      scope.find('\\') != std::string::npos || scope.find('\0') != std::string::npos)
    return;
  auto space = paths::space_dir_opt(row.cwd);
  if (!space) return;
  fs::path manifest = *space / "leads" / (scope + ".md");
  if (auto text = safe_read::read_regular(manifest, safe_read::kConfigCap)) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = text::trim(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (line.rfind("harness_session_id:", 0) != 0) continue;
      std::string_view v = text::trim(line.substr(19));
      while (!v.empty() && v.front() == '"') v.remove_prefix(1);
      while (!v.empty() && v.back() == '"') v.remove_suffix(1);
      // A manifest another session holds is that session's.
      if (!v.empty() && row.harness_session_id && !row.harness_session_id->empty() && v != *row.harness_session_id)
        return;
      break;
    }
  }
  std::error_code ec;
  fs::remove(manifest, ec);
}

WorktreeStep take_worktree(bool linked, const state::RegistryEntry& row) {
  WorktreeStep out;
  if (linked) out.reclaimed_bytes = blocking_bound::directory_bytes(row.cwd);
  auto take = worktree_take::rm_take_worktree(row);
  if (take.kind != worktree_take::WorktreeTake::Kind::NotApplicable) out.receipt = take.receipt();
  return out;
}

}  // namespace jiv::daemon::rm_teardown
