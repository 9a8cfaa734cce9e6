/*
 * Finds disk space that can be reclaimed and, under apply, removes it, one lane per kind of
 * leftover. compute_lanes drives everything: the first four lanes only select paths, and settle
 * then measures and removes them; the later lanes do their own selection and removal or hand the
 * work to another subsystem. Without apply the same selection runs and the lanes report what would
 * go. A lane that cannot establish what is still in use keeps its paths and says why in its note.
 * The clock is read once for the age cutoffs of the temporary-root lanes, and state_root is shared
 * by the three state lanes.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "config/agents_config/agents_config.h"
#include "drivers/claude/claude_config_tmp.h"
#include "fleet/stale_spaces/stale_spaces.h"
#include "home/paths/codex_home.h"
#include "home/paths/paths.h"
#include "fleet/build_dirs/managed.h"
#include "fleet/build_dirs/sweep.h"
#include "home/tree_removal/tree_removal.h"
#include "registry/cleanup/worktree_take.h"
#include "registry/state/registry_read.h"
#include "home/reclaim/reclaim.h"
#include "home/state_migrate/state_layout_migrate.h"
#include "home/state_root_drift/state_root_drift.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "os/file_lock/file_lock.h"
#include "os/safe_read/safe_read.h"

namespace jiv::reclaim {

namespace fs = std::filesystem;
using tree_removal::Identity;

namespace {

constexpr double kGiB = 1073741824.0;
// Ages are in seconds and are subtracted from the current time to give a cutoff for modification
// times: two hours here, one day for scratch.
constexpr int64_t kLeakedHomeAge = 7200;
constexpr int64_t kScratchAge = 86400;
constexpr size_t kBackupsAlwaysKept = 5;
constexpr uint64_t kUvPruneSecs = 120;
constexpr uint64_t kChildSecs = 30;

// A selected path, with what it was when selected where its removal must check that.
struct Pick {
  fs::path path;
  std::optional<Identity> identity;
};

// A lane's name and still empty totals together with its selected paths; settle turns it into a
// finished Lane.
struct PickLane {
  Lane lane;
  std::vector<Pick> picks;
};

// If this yields zero, the age cutoffs become negative, so entries with ordinary positive
// modification times count as too new and are kept.
int64_t now_secs() { return static_cast<int64_t>(time_text::unix_secs_or_zero(time_text::now())); }

fs::path user_home() {
  auto h = env::var("HOME");
  return h ? fs::path(*h) : fs::path("/");
}

// The dedicated variable wins over TMPDIR, which lets a caller point the temporary lanes elsewhere
// without moving other programs' temporary files.
fs::path temp_root() {
  if (auto v = env::var("JIV_RECLAIM_TEMP_ROOT")) return fs::path(*v);
  if (auto v = env::nonempty("TMPDIR")) return fs::path(*v);
  return fs::path("/tmp");
}

// These three helpers use stat, so a symbolic link is judged by its target and a dangling link
// counts as absent. Callers that must judge the link itself use lstat instead.
bool exists_followed(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool dir_followed(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool regular_followed(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The entries of a directory in listing order; none when it cannot be read.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  // An error partway ends the listing but keeps the entries already read. The list is complete
  // before callers act on it, so removals do not disturb a running iterator.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  return out;
}

std::optional<std::string> utf8_name(const fs::path& p) {
  std::string name = p.filename().string();
  if (!text::valid_utf8(name)) return std::nullopt;
  return name;
}

// Divides by 2^30, so 1610612736 bytes prints as 1.5.
std::string gb_text(uint64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / kGiB);
  return buf;
}

bool canonical_equal(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Compares whole path components, so /a/bc is not inside /a/b, while a path is inside itself. Both
// arguments should be canonical, since links and dot segments are not resolved here.
bool inside(const fs::path& child, const fs::path& parent) {
  auto c = child.begin();
  for (auto p = parent.begin(); p != parent.end(); ++p, ++c)
    if (c == child.end() || *c != *p) return false;
  return true;
}

std::optional<fs::path> canonical_or_none(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

fs::path cwd_or_empty() {
  std::error_code ec;
  fs::path c = fs::current_path(ec);
  return ec ? fs::path() : c;
}

// ----- lanes 1 to 4: selected first, then measured and removed in order

PickLane plugin_cache_build_copies(const fs::path& home) {
  PickLane out{Lane{"plugin_cache_build_copies", {}, {}, 0}, {}};
  std::vector<fs::path> roots{home / ".claude" / "plugins" / "cache"};
  if (auto codex = paths::codex_home()) roots.push_back(*codex / "plugins" / "cache");
  // Walks market/jiv/version under each cache root. Only crate targets and worktree copies within
  // a version are picked; the version directory itself stays.
  for (const auto& root : roots)
    for (const auto& market : entries(root))
      for (const auto& version : entries(market / "jiv")) {
        for (auto& t : tagged_crate_targets(version)) out.picks.push_back({std::move(t), std::nullopt});
        for (auto& e : entries(version / ".claude" / "worktrees")) out.picks.push_back({std::move(e), std::nullopt});
        for (auto& e : entries(version / ".tmp-worktrees")) out.picks.push_back({std::move(e), std::nullopt});
      }
  return out;
}

// The temporary root is shared with other users: only this user's entries on the
// root's own file system are ever selected, and each is checked again at removal.
std::optional<Identity> own_temp_entry(const fs::path& entry, dev_t root_dev, struct stat& st) {
  // lstat keeps a link from being judged by its target. The caller's st is filled as well, so
  // later type and age tests use the same reading as the identity.
  if (::lstat(entry.c_str(), &st) != 0) return std::nullopt;
  if (st.st_uid != ::geteuid() || st.st_dev != root_dev) return std::nullopt;
  // File type, owner and device are what remove_tree is given to compare, so an entry replaced
  // between selection and removal by one of another type or owner does not match.
  return Identity{static_cast<mode_t>(st.st_mode & S_IFMT), st.st_uid, st.st_dev};
}

PickLane leaked_test_homes(const fs::path& tmp, dev_t root_dev, int64_t now) {
  PickLane out{Lane{"leaked_test_homes", {}, {}, 0}, {}};
  const int64_t cutoff = now - kLeakedHomeAge;
  static const char* const kMarks[] = {".jiv", ".cache/jiv-bootstrap", ".cache/uv", ".local/share/uv", ".claude.json"};
  for (const auto& e : entries(tmp)) {
    auto name = utf8_name(e);
    if (!name || !name->starts_with(".tmp")) continue;
    struct stat st {};
    auto id = own_temp_entry(e, root_dev, st);
    if (!id || !S_ISDIR(st.st_mode)) continue;
    // An entry exactly 7200 seconds old is selected: with now at 1000000 the cutoff is 992800, and
    // only later times are skipped.
    if (st.st_mtim.tv_sec > cutoff) continue;
    bool marked = false;
    // The .tmp prefix alone is too common to act on, so at least one of these marks must also
    // exist inside the directory.
    for (const char* m : kMarks) marked = marked || exists_followed(e / m);
    if (marked) out.picks.push_back({e, id});
  }
  return out;
}

PickLane stale_test_scratch(const fs::path& tmp, dev_t root_dev, int64_t now) {
  PickLane out{Lane{"stale_test_scratch", {}, {}, 0}, {}};
  const int64_t cutoff = now - kScratchAge;
  for (const auto& e : entries(tmp)) {
    auto name = utf8_name(e);
    if (!name || !name->starts_with("jiv-")) continue;
    struct stat st {};
    auto id = own_temp_entry(e, root_dev, st);
    // Unlike the leaked homes, any file type qualifies here, because the jiv- prefix, ownership
    // and a day's age are the whole test.
    if (!id || st.st_mtim.tv_sec > cutoff) continue;
    out.picks.push_back({e, id});
  }
  return out;
}

PickLane untracked_worktree_targets(const fs::path& home) {
  PickLane out{Lane{"untracked_worktree_targets", {}, {}, 0}, {}};
  const fs::path cwd = cwd_or_empty();
  // This lane depends on the process's current directory; outside a repository, or when that
  // directory cannot be read, it selects nothing.
  auto repo = cwd.empty() ? std::nullopt : paths::canonical_repo_root(cwd);
  if (!repo) return out;

  std::vector<fs::path> registered;
  bounded_cmd::Command git("git", {"worktree", "list", "--porcelain"});
  git.cwd = cwd;
  if (auto run = bounded_cmd::output_with_timeout_result(git, kChildSecs)) {
    std::string_view rest = run->out;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      // The prefix is nine characters, so "worktree /r/w" yields /r/w; the other porcelain lines
      // are ignored.
      if (line.starts_with("worktree ")) registered.emplace_back(std::string(line.substr(9)));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
  }
  // Git's paths and the directory listing may spell one place differently, so both sides are
  // resolved before comparing. Registered worktrees that no longer resolve are dropped, as they
  // cannot match an existing directory.
  std::vector<fs::path> registered_canon;
  for (const auto& w : registered)
    if (auto c = canonical_or_none(w)) registered_canon.push_back(*c);

  const fs::path roots[] = {*repo / ".claude" / "worktrees", home / ".jiv" / "worktrees" / repo->filename()};
  for (const auto& root : roots)
    for (const auto& d : entries(root)) {
      if (!dir_followed(d)) continue;
      auto canon = canonical_or_none(d);
      if (!canon) continue;
      bool listed = std::any_of(registered_canon.begin(), registered_canon.end(),
                                [&](const fs::path& w) { return canonical_equal(w, *canon); });
      if (listed) continue;
      // Only the tagged build output goes; the unlisted worktree and its sources stay in place.
      for (auto& t : tagged_crate_targets(d)) out.picks.push_back({std::move(t), std::nullopt});
    }
  return out;
}

// Measures each pick, then removes it under apply; a path whose removal fails stays counted.
Lane settle(PickLane pl, bool apply) {
  // All sizes are taken before the first removal, so bytes describes the lane as it was selected,
  // whether or not apply is set.
  for (const auto& p : pl.picks) pl.lane.bytes += tree_bytes(p.path);
  for (const auto& p : pl.picks) {
    if (apply) (void)tree_removal::remove_tree(p.path, p.identity);
    pl.lane.paths.push_back(p.path);
  }
  // The move is written out because a member of a parameter is not moved implicitly on return.
  return std::move(pl.lane);
}

// ----- lane 5

bool quarantine_name(std::string_view name) {
  std::string_view rest;
  if (name.starts_with(".jivane-dev."))
    rest = name.substr(12);
  else if (name.starts_with(".jivane."))
    rest = name.substr(8);
  else
    return false;
  return rest.size() == 32 &&
         std::all_of(rest.begin(), rest.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Takes the plugin channel's lock without waiting, then works out which cache copy is live before
// it selects anything. Each doubtful step returns early with a note and no paths, so selection
// starts only once the live copy is known.
Lane codex_cache_quarantines(bool apply) {
  Lane lane{"codex_cache_quarantines", {}, {}, 0};
  auto codex = paths::codex_home();
  if (!codex) {
    lane.note = "kept: codex home unresolved";
    return lane;
  }
  const fs::path c = *codex / "jivane";
  if (!dir_followed(c)) return lane;

  const fs::path lock_path = c / "plugin-channel.lock";
  // There is no O_CREAT, so a missing lock file is not created; the open fails and the lane keeps
  // everything.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    lane.note = "kept: codex plugin converge in flight";
    return lane;
  }
  auto lock = file_lock::try_lock_descriptor(fd, lock_path);
  if (!lock) {
    lane.note = "kept: codex plugin converge in flight";
    return lane;
  }

  std::optional<std::string> marketplace, source;
  if (auto body = safe_read::read_regular(c / "plugin-channel.json", safe_read::kConfigCap))
    if (auto doc = json_text::parse(*body); doc && doc->is_object()) {
      auto m = doc->find("marketplace");
      auto s = doc->find("source");
      if (m != doc->end() && m->is_string()) marketplace = m->get<std::string>();
      if (s != doc->end() && s->is_string()) source = s->get<std::string>();
    }
  if (!marketplace || !source || (*marketplace != "jivane" && *marketplace != "jivane-dev")) {
    lane.note = "kept: live copy unreadable (plugin-channel.json)";
    return lane;
  }
  // With marketplace "jivane" this is plugins/cache/jivane/jiv under the codex home. It must
  // exist, because the protection below is built from its resolved path.
  const fs::path live = *codex / "plugins" / "cache" / *marketplace / "jiv";
  if (!dir_followed(live)) {
    lane.note = "kept: live cache " + live.string() + " not found";
    return lane;
  }
  struct stat rb {};
  // Only ENOENT proves the file absent. Any other lstat failure is treated like its presence, and
  // errno is read before another call can change it.
  if (::lstat((c / "rollback-failure.json").c_str(), &rb) == 0 || errno != ENOENT) {
    lane.note = "kept: rollback-failure.json present";
    return lane;
  }
  auto live_canon = canonical_or_none(live);
  if (!live_canon) {
    lane.note = "kept: live cache " + live.string() + " not found";
    return lane;
  }
  // The recorded source is protected too when it is an existing directory, since the live plugin
  // may have been installed from it.
  std::vector<fs::path> protect{*live_canon};
  if (dir_followed(*source))
    if (auto s = canonical_or_none(*source)) protect.push_back(*s);

  std::vector<Pick> picks;
  for (const auto& e : entries(c)) {
    struct stat st {};
    // lstat excludes links, so a link with a quarantine's name is never followed into another
    // tree.
    if (::lstat(e.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto name = utf8_name(e);
    if (!name || !quarantine_name(*name) || !dir_followed(e / "jiv")) continue;
    auto canon = canonical_or_none(e);
    if (!canon) continue;
    // The test runs both ways: a candidate may lie within a protected tree or contain one, and
    // removing it would damage that tree in either case.
    bool guarded = std::any_of(protect.begin(), protect.end(), [&](const fs::path& p) {
      return inside(*canon, p) || inside(p, *canon);
    });
    if (!guarded) picks.push_back({e, std::nullopt});
  }
  return settle(PickLane{std::move(lane), std::move(picks)}, apply);
  // The lock is released here, after the removals.
}

// ----- lane 7

Lane claude_config_tmp_lane(bool apply) {
  Lane lane{"claude_config_tmp", {}, {}, 0};
  // The one-hour minimum age is passed to the sweep, which reports the files it kept separately
  // from the reclaimable ones.
  auto r = claude_config_tmp::sweep_with_min_age(apply, time_text::now(), std::chrono::seconds(3600));
  lane.paths = std::move(r.reclaimable);
  lane.bytes = r.bytes;
  lane.note = std::string(apply ? "removed" : "would remove") + " " + std::to_string(lane.paths.size()) +
              " orphaned .claude.json.tmp file(s), kept " + std::to_string(r.kept) +
              " (live pid, fresh, or unparsable)";
  return lane;
}

// ----- lane 9

std::optional<uint64_t> retention_days() {
  // Once the variable is set it decides alone: zero or unparsable text gives no retention and does
  // not fall back to the configured value.
  if (auto v = env::var("JIV_RECLAIM_BACKUPS_DAYS")) {
    auto days = text::parse_decimal<uint64_t>(*v);
    if (days && *days > 0) return days;
    return std::nullopt;
  }
  auto value = agents_config::config_lookup_global({"reclaim", "backups_retention_days"});
  if (!value) return std::nullopt;
  auto i = value->as_integer();
  if (i && *i > 0) return static_cast<uint64_t>(*i);
  return std::nullopt;
}

// The verdict's stamp: the modification time of an audit file whose `zero_missing` is true.
std::optional<int64_t> audit_verdict() {
  auto file = env::var("JIV_RECLAIM_BACKUPS_AUDIT");
  if (!file) return std::nullopt;
  struct stat st {};
  if (::stat(file->c_str(), &st) != 0) return std::nullopt;
  auto body = safe_read::read_regular(*file, safe_read::kConfigCap);
  if (!body) return std::nullopt;
  auto doc = json_text::parse(*body);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto z = doc->find("zero_missing");
  if (z == doc->end() || !z->is_boolean() || !z->get<bool>()) return std::nullopt;
  return static_cast<int64_t>(st.st_mtim.tv_sec);
}

// Deletion needs both a retention and an audit verdict; lacking either, the lane only reports. The
// survey counts three kinds of backup for that report, but only state-root-migration directories
// can be reaped.
Lane backups_retention(const fs::path& state_root, bool apply) {
  Lane lane{"backups_retention", {}, {}, 0};
  const fs::path b = state_root / "backups";
  uint64_t stamps = 0, survey = 0;
  for (const char* kind : {"state-root-migration", "state-root-recovery", "state-recovery"})
    for (const auto& e : entries(b / kind))
      if (dir_followed(e)) {
        ++stamps;
        survey += tree_bytes(e);
      }
  auto days = retention_days();
  if (!days) {
    lane.note = "report only: " + std::to_string(stamps) + " stamp dir(s), " + gb_text(survey) +
                " GB; set reclaim.backups_retention_days (or JIV_RECLAIM_BACKUPS_DAYS) and a zero-missing audit "
                "verdict (JIV_RECLAIM_BACKUPS_AUDIT) to reap past a retention, newest " +
                std::to_string(kBackupsAlwaysKept) + " always kept";
    return lane;
  }
  auto verdict = audit_verdict();
  if (!verdict) {
    lane.note = "report only: " + std::to_string(stamps) + " stamp dir(s), " + gb_text(survey) + " GB; retention " +
                std::to_string(*days) +
                "d is set but no fresh zero-missing audit verdict (JIV_RECLAIM_BACKUPS_AUDIT) authorizes deletion";
    return lane;
  }
  // A retention longer than any clock can count reaps nothing.
  const uint64_t span = *days > UINT64_MAX / 86400 ? UINT64_MAX : *days * 86400;
  const int64_t cutoff = span > static_cast<uint64_t>(INT64_MAX) ? INT64_MIN : now_secs() - static_cast<int64_t>(span);

  std::vector<std::pair<fs::path, int64_t>> dated;
  for (const auto& e : entries(b / "state-root-migration")) {
    if (!dir_followed(e)) continue;
    struct stat st {};
    // The age comes from lstat, so a link to a directory is dated by the link itself.
    if (::lstat(e.c_str(), &st) != 0) continue;
    dated.emplace_back(e, static_cast<int64_t>(st.st_mtim.tv_sec));
  }
  // Newest first, so the index in the loop below doubles as the rank that protects the first five.
  std::stable_sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  uint64_t kept = 0;
  for (size_t k = 0; k < dated.size(); ++k) {
    const auto& [path, mtime] = dated[k];
    // Any one reason is enough to keep a directory. With eight, ranks 0 to 4 stay whatever their
    // age; ranks 5 to 7 go only if their time is at or before both the cutoff and the verdict.
    if (k < kBackupsAlwaysKept || mtime > cutoff || mtime > *verdict) {
      ++kept;
      continue;
    }
    const uint64_t bytes = tree_bytes(path);
    // A failed removal counts as kept and adds no bytes, unlike settle, which leaves such a path
    // in its totals. The size is read first because the tree is gone afterwards.
    if (apply && !tree_removal::remove_tree(path)) {
      ++kept;
      continue;
    }
    lane.paths.push_back(path);
    lane.bytes += bytes;
  }
  lane.note = "kept " + std::to_string(kept) + ", " + (apply ? "reaped" : "would reap") + " " +
              std::to_string(lane.paths.size()) + " past " + std::to_string(*days) +
              "d retention audited at the verdict's stamp (newest " + std::to_string(kBackupsAlwaysKept) +
              " always kept)";
  return lane;
}

// ----- lanes 10 and 11

Lane state_layout_lane(const fs::path& state_root, bool apply) {
  Lane lane{"state_layout", {}, {}, 0};
  lane.note = state_migrate::migrate(state_root, apply).summary();
  return lane;
}

// Takes no apply flag because it only reports entries that are not documented.
Lane state_root_drift_lane(const fs::path& state_root) {
  Lane lane{"state_root_drift", {}, {}, 0};
  auto r = state_root_drift::drift_report(state_root);
  if (!r) {
    lane.note = "reading failed: " + r.error();
    return lane;
  }
  if (r->entries.empty()) {
    lane.note = "clean: every top-level entry is documented";
    return lane;
  }
  std::string names;
  // At most five names are listed; from six entries on, the note ends with an ellipsis while the
  // count still covers them all.
  for (size_t i = 0; i < r->entries.size() && i < 5; ++i) names += (i ? ", " : "") + r->entries[i];
  lane.note = std::to_string(r->entries.size()) + " undocumented top-level entr(y|ies): " + names +
              (r->entries.size() >= 6 ? ", ..." : "");
  return lane;
}

// ----- lane 12

Lane uv_cache_prune(bool apply) {
  Lane lane{"uv_cache_prune", {}, {}, 0};
  // Colour is turned off so that the trimmed output can be used directly as a path.
  auto dir = bounded_cmd::output_with_timeout_result(bounded_cmd::Command("uv", {"cache", "dir", "--color", "never"}),
                                                     kChildSecs);
  std::string out = dir && dir->success() ? std::string(text::trim(dir->out)) : std::string();
  if (out.empty()) {
    lane.note = "uv not found";
    return lane;
  }
  const fs::path cache(out);
  lane.paths.push_back(cache);
  // This is the size of the whole cache before pruning, not the amount the prune frees, which uv
  // decides by itself.
  lane.bytes = tree_bytes(cache);
  if (!apply) {
    lane.note = "would run: uv cache prune";
    return lane;
  }
  auto prune = bounded_cmd::output_with_timeout_result(
      bounded_cmd::Command("uv", {"cache", "prune", "--color", "never"}), kUvPruneSecs);
  lane.note = prune && prune->success() && !prune->timed_out
                  ? std::string("pruned")
                  : "prune skipped: uv busy for " + std::to_string(kUvPruneSecs) + "s";
  return lane;
}

// The managed cargo build directories of every repository the registry knows
// (and the current one for the verb), swept by their own subsystem.
Lane cargo_build_dirs_lane(const fs::path& agents_home, bool apply, bool include_cwd_repo) {
  Lane lane{"cargo_build_dirs", {}, {}, 0};
  // A registry read opens its store: where none exists yet there is nothing to
  // read, and a reclaim pass makes no store of its own.
  const auto db = registry_read::database_path(agents_home / "registry.json");
  std::error_code ec;
  std::vector<std::string> roots;
  if (db && fs::exists(*db, ec)) roots = worktree_take::registry_repo_roots(agents_home);
  if (include_cwd_repo) {
    // current_path resets ec, so an error left by the database check does not carry over. The
    // repository is added only when the registry has not listed it, so it is not swept and counted
    // twice.
    const fs::path cwd = fs::current_path(ec);
    if (auto repo = ec ? std::nullopt : paths::canonical_repo_root(cwd);
        repo && std::find(roots.begin(), roots.end(), repo->string()) == roots.end())
      roots.push_back(repo->string());
  }
  std::vector<std::string> summaries;
  for (const std::string& root : roots) {
    if (cargo_build_dirs::workspace_manifests(root).empty()) continue;
    std::fflush(stdout);
    const auto report = cargo_build_dirs::sweep(root, apply, std::chrono::system_clock::now());
    lane.bytes += report.reclaimable_bytes;
    // The last line of each report serves as its summary; the lane joins them with semicolons and
    // lists no individual paths.
    if (!report.lines.empty()) summaries.push_back(report.lines.back());
  }
  for (const auto& line : summaries) lane.note += (lane.note.empty() ? "" : "; ") + line;
  return lane;
}

}  // namespace

// The CACHEDIR.TAG file is what marks a target directory as disposable build output; a directory
// merely named target is left alone.
std::vector<fs::path> tagged_crate_targets(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : entries(dir / "crates"))
    if (regular_followed(e / "target" / "CACHEDIR.TAG")) out.push_back(e / "target");
  return out;
}

// The variable overrides the default, which is the parent of the agents home: /x/agents gives /x.
fs::path reclaim_state_root(const fs::path& agents_home) {
  if (auto v = env::var("JIV_RECLAIM_STATE_ROOT")) return fs::path(*v);
  return agents_home.has_parent_path() ? agents_home.parent_path() : agents_home;
}

namespace {

// The spaces whose repository or worktree is gone, removed as every lane removes.
Lane stale_spaces_lane(bool apply, int64_t now) {
  // Without an apply run the callback is still passed, and the sweep receives the flag that
  // governs removal.
  auto swept = stale_spaces::sweep(paths::spaces_root_dir(), apply, static_cast<std::time_t>(now),
                                   [](const fs::path& p) { return tree_removal::remove_tree(p); });
  return Lane{"stale_spaces", std::move(swept.paths), std::move(swept.note), swept.bytes};
}

}  // namespace

// Returns the twelve lanes in a fixed order, with an empty lane where nothing was found. All four
// selections finish before the first of them is removed, whereas each later lane sees what the
// earlier ones left behind.
std::vector<Lane> compute_lanes(const fs::path& agents_home, const RunOptions& opts) {
  const fs::path home = user_home();
  const fs::path tmp = temp_root();
  const int64_t now = now_secs();
  struct stat tmp_st {};
  // stat follows a linked temporary root, so the device compared with each entry is that of the
  // real directory. If it cannot be read, both lanes are still added empty to keep the order and
  // count.
  const bool tmp_ok = ::stat(tmp.c_str(), &tmp_st) == 0;

  std::vector<PickLane> picked;
  picked.push_back(plugin_cache_build_copies(home));
  picked.push_back(tmp_ok ? leaked_test_homes(tmp, tmp_st.st_dev, now) : PickLane{Lane{"leaked_test_homes", {}, {}, 0}, {}});
  picked.push_back(tmp_ok ? stale_test_scratch(tmp, tmp_st.st_dev, now) : PickLane{Lane{"stale_test_scratch", {}, {}, 0}, {}});
  picked.push_back(untracked_worktree_targets(home));

  std::vector<Lane> lanes;
  for (auto& p : picked) lanes.push_back(settle(std::move(p), opts.apply));
  lanes.push_back(codex_cache_quarantines(opts.apply));
  lanes.push_back(cargo_build_dirs_lane(agents_home, opts.apply, opts.include_cwd_repo));
  lanes.push_back(claude_config_tmp_lane(opts.apply));
  lanes.push_back(stale_spaces_lane(opts.apply, now));
  const fs::path state_root = reclaim_state_root(agents_home);
  lanes.push_back(backups_retention(state_root, opts.apply));
  lanes.push_back(state_layout_lane(state_root, opts.apply));
  // Runs after the layout migration, so under apply it reports on the state root as the migration
  // left it.
  lanes.push_back(state_root_drift_lane(state_root));
  lanes.push_back(uv_cache_prune(opts.apply));
  return lanes;
}


}  // namespace jiv::reclaim
