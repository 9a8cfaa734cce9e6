/*
 * Walks a handful of state directories and unlinks files past their retention, or in a dry run
 * only records which ones would go. Control runs from the cwd entry point, which resolves the
 * roots, to the reap over roots, which calls one pass per directory and then sums the families. A
 * pass lists its directory first, then judges the entries one by one; the outcome of a scanned
 * entry lands in the family summary as kept with a reason, deleted or would-delete. Lock and cache
 * passes work on an open descriptor and compare it with the path just before removal. The order of
 * the two cache-directory passes matters, since entries rely on lock files that the second pass
 * may remove.
 */
#include "gc/sweep/state_reap.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "claims/store/claims_root.h"
#include "config/agents_config/agents_config.h"
#include "home/paths/paths.h"
#include "os/fd/fd.h"

namespace jiv::gc_sweep {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

constexpr std::uint64_t kDaySecs = 86'400;

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

// Tests against the room left above `a`, since `a + b` itself would wrap: with `a` at the maximum
// less 1, adding 5 gives the maximum, not 3.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The limit in seconds that ages are compared with. Zero days gives 0, so a file aged 0 stays and
// one aged 1 goes. A negative count turns into a huge unsigned number and saturates: -1 yields the
// maximum, no age exceeds it, and the pass keeps everything it measures.
std::uint64_t retention_secs(std::int64_t days) {
  const auto d = static_cast<std::uint64_t>(days);
  return d > std::numeric_limits<std::uint64_t>::max() / kDaySecs ? std::numeric_limits<std::uint64_t>::max()
                                                                   : d * kDaySecs;
}

std::int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Whole seconds since the modification time; a time in the future is 0.
std::uint64_t age_of(const struct stat& st, std::int64_t now) {
  const std::int64_t m = st.st_mtim.tv_sec;
  // The comparison comes before the cast, because a negative difference cast to unsigned would
  // look like an enormous age and make a future-dated file eligible for removal.
  return now > m ? static_cast<std::uint64_t>(now - m) : 0;
}

// Called before the retention check, so files that are kept for being young still count towards
// the oldest age. It stays unset until a first file is measured, which tells "nothing measured"
// from an age of 0.
void raise_oldest(StateReapFamilySummary& f, std::uint64_t age) {
  if (!f.oldest_age_s || age > *f.oldest_age_s) f.oldest_age_s = age;
}

// Compares the last extension only, dot included: "13.json" has ".json", while a name that is just
// ".lock" has no extension and does not match.
bool has_extension(const fs::path& p, std::string_view ext) { return p.extension().string() == ext; }

// Unlocks and closes on every way out of a locked step.
struct HeldLock {
  // Borrowed, not owned. It must still be open when the destructor runs, so a HeldLock is declared
  // after the Fd it refers to and is destroyed before it.
  int fd;
  ~HeldLock() { (void)::flock(fd, LOCK_UN); }
};

// The last step of a locked removal: the name must still be the opened file.
void revalidate_and_record(int fd, const fs::path& path, const std::string& shown, std::uint64_t bytes,
                           std::uint64_t age, bool apply, StateReapFamilySummary& family) {
  // Runs in a dry run too, so a replaced file is reported as kept there rather than as one that
  // would go. The two refusals differ for state_reap_has_failures: "path revalidation failed"
  // counts as a failure, "path replaced" does not.
  auto same = opened_path_matches(fd, path);
  if (!same) return keep_state_file(family, shown, "path revalidation failed: " + same.error());
  if (!*same) return keep_state_file(family, shown, "path replaced");
  record_state_file_action(path, shown, bytes, age, apply, family);
}

}  // namespace

std::string state_display_path(const fs::path& root, const fs::path& path) {
  const std::string r = root.string(), p = path.string();
  std::string shown = p;
  // A shared prefix is not enough; it has to end at a path separator. With root "/h", "/h/x/y" is
  // shown as "x/y", but "/hx/y" stays whole because the byte after the prefix is "x". A path equal
  // to the root also stays whole, so the result is not emptied.
  if (!r.empty() && p.size() > r.size() && p.compare(0, r.size(), r) == 0) {
    if (r.back() == '/')
      shown = p.substr(r.size());
    else if (p[r.size()] == '/')
      shown = p.substr(r.size() + 1);
  }
  // File names on disk may be any bytes, while these strings end up in JSON, which has to be
  // UTF-8.
  return text::utf8_lossy(shown);
}

void keep_state_file(StateReapFamilySummary& family, std::string display_path, std::string reason) {
  family.kept.push_back({std::move(display_path), std::move(reason)});
}

// The single place where a file is removed. Both modes add to the same `bytes`, so that figure
// means freed bytes in one and bytes that would be freed in the other.
void record_state_file_action(const fs::path& path, const std::string& display_path, std::uint64_t bytes,
                              std::uint64_t age_s, bool apply, StateReapFamilySummary& family) {
  if (!apply) {
    ++family.would_delete;
    family.bytes = saturating_add(family.bytes, bytes);
    family.would_delete_entries.push_back({display_path, bytes, age_s});
    return;
  }
  // A failed removal becomes a kept entry and leaves the deleted count and bytes alone. A
  // directory ends up here as well, since unlink does not remove directories.
  if (::unlink(path.c_str()) != 0) return keep_state_file(family, display_path, "delete failed: " + errno_text(errno));
  ++family.deleted;
  family.bytes = saturating_add(family.bytes, bytes);
  family.deleted_entries.push_back({display_path, bytes, age_s});
}

// The open descriptor pins its inode, so the number cannot be reused for a new file while the
// comparison runs. As lstat reports a link itself, a path that is a symbolic link never matches
// the regular file opened through it.
Result<bool, std::string> opened_path_matches(int fd, const fs::path& path) {
  struct stat open_st {};
  if (::fstat(fd, &open_st) != 0) return Err(errno_text(errno));
  struct stat path_st {};
  if (::lstat(path.c_str(), &path_st) != 0) return Err(errno_text(errno));
  return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

std::optional<std::vector<fs::path>> read_state_dir(const fs::path& display_root, const fs::path& dir,
                                                    StateReapFamilySummary& family) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // A state directory that was never created is normal and leaves no trace in the report;
    // anything else, such as a plain file in its place, is recorded under the directory's own path
    // without raising `scanned`.
    if (ec != std::errc::no_such_file_or_directory)
      keep_state_file(family, state_display_path(display_root, dir), "read directory failed: " + ec.message());
    return std::nullopt;
  }
  // The listing is collected before the caller removes anything, so deletions do not disturb the
  // iteration. The price is that a name may be gone or replaced by the time it is judged, which
  // the passes handle per entry. The order is whatever the file system gives.
  std::vector<fs::path> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      keep_state_file(family, state_display_path(display_root, dir), "read entry failed: " + ec.message());
      break;
    }
    out.push_back(it->path());
  }
  return out;
}

void reap_mtime_family(const fs::path& display_root, const fs::path& dir, std::int64_t retain_days, bool tmp_only,
                       bool apply, StateReapFamilySummary& family, std::optional<std::int64_t> at) {
  auto entries = read_state_dir(display_root, dir, family);
  if (!entries) return;
  // Read once, so that all entries of the pass are measured against the same moment.
  const std::int64_t now = at ? *at : now_secs();
  const std::uint64_t retain = retention_secs(retain_days);
  for (const auto& path : *entries) {
    const std::string name = path.filename().string();
    // With `tmp_only` the directory also holds live claims, so this filter is what protects them.
    // ".claim-tmp-123" and "node.lock.tmp.9" get through; "node_N1.json" and the ".expired"
    // directory do not. Skipped names are not counted or measured either.
    if (tmp_only && (!text::valid_utf8(name) ||
                     (name.rfind(".claim-tmp-", 0) != 0 && name.find(".lock.tmp.") == std::string::npos)))
      continue;
    ++family.scanned;
    const std::string shown = state_display_path(display_root, path);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      keep_state_file(family, shown, "metadata failed: " + errno_text(errno));
      continue;
    }
    const std::uint64_t age = age_of(st, now);
    raise_oldest(family, age);
    // The limit itself still belongs to the window: with one day, an age of 86400 stays and 86401
    // goes.
    if (age <= retain) {
      keep_state_file(family, shown, "within retention window");
      continue;
    }
    record_state_file_action(path, shown, static_cast<std::uint64_t>(st.st_size), age, apply, family);
  }
}

void reap_lock_family(const fs::path& display_root, const fs::path& dir, std::int64_t retain_days, bool apply,
                      StateReapFamilySummary& family, const LockObserver& observer, std::optional<std::int64_t> at) {
  auto entries = read_state_dir(display_root, dir, family);
  if (!entries) return;
  const std::int64_t now = at ? *at : now_secs();
  const std::uint64_t retain = retention_secs(retain_days);
  for (const auto& path : *entries) {
    if (!has_extension(path, ".lock")) continue;
    ++family.scanned;
    const std::string shown = state_display_path(display_root, path);
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) != 0) {
      keep_state_file(family, shown, "metadata failed: " + errno_text(errno));
      continue;
    }
    // Decided from lstat before the open, so links, directories and special files are turned away
    // without being opened.
    if (!S_ISREG(lst.st_mode)) {
      keep_state_file(family, shown, "not a direct file");
      continue;
    }
    // Never through a link: a name swapped for one after the check is not followed.
    os_fd::Fd file(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!file.ok()) {
      keep_state_file(family, shown, "open failed: " + errno_text(errno));
      continue;
    }
    // Read again from the descriptor, because the name may have changed hands since the lstat. Age
    // and size from here on describe the file that will be locked.
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
      keep_state_file(family, shown, "metadata failed: " + errno_text(errno));
      continue;
    }
    const std::uint64_t age = age_of(st, now);
    raise_oldest(family, age);
    if (age <= retain) {
      keep_state_file(family, shown, "within retention window");
      continue;
    }
    // A lock file with content carries someone's record; it is never removed.
    if (st.st_size != 0) {
      keep_state_file(family, shown, "nonzero lock file");
      continue;
    }
    // Does not wait, so one busy holder cannot stall the whole reap.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
      // Saved at once, since building the strings below could overwrite errno.
      const int err = errno;
      keep_state_file(family, shown, err == EWOULDBLOCK ? std::string("held") : "flock failed: " + errno_text(err));
      continue;
    }
    // Keeps the lock through the path check and the unlink, and releases it when the iteration
    // ends.
    HeldLock held{file.get()};
    // Sits between taking the lock and the path check so that a test can swap the file in exactly
    // that gap.
    if (observer) observer(path);
    // The size is known to be zero here, as files with content were turned away above.
    revalidate_and_record(file.get(), path, shown, 0, age, apply, family);
  }
}

void reap_cache_family(const fs::path& display_root, const fs::path& dir, std::int64_t retain_days, bool apply,
                       StateReapFamilySummary& family, std::optional<std::int64_t> at) {
  auto entries = read_state_dir(display_root, dir, family);
  if (!entries) return;
  const std::int64_t now = at ? *at : now_secs();
  const std::uint64_t retain = retention_secs(retain_days);
  for (const auto& path : *entries) {
    if (!has_extension(path, ".json")) continue;
    ++family.scanned;
    const std::string shown = state_display_path(display_root, path);
    // Opened to pin the file for the later path check; its content is not read. A link is followed
    // here, but then fails that check and is kept as "path replaced".
    os_fd::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.ok()) {
      keep_state_file(family, shown, "open failed: " + errno_text(errno));
      continue;
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
      keep_state_file(family, shown, "metadata failed: " + errno_text(errno));
      continue;
    }
    const std::uint64_t age = age_of(st, now);
    raise_oldest(family, age);
    if (age <= retain) {
      keep_state_file(family, shown, "within retention window");
      continue;
    }
    const auto bytes = static_cast<std::uint64_t>(st.st_size);
    // The row lock sits beside the entry under the same stem: "13.json" is guarded by "13.lock".
    fs::path row_lock = path;
    row_lock.replace_extension(".lock");
    struct stat lock_st {};
    if (::stat(row_lock.c_str(), &lock_st) != 0) {
      // With no lock file there is nothing to take, so the entry goes on the path check alone.
      revalidate_and_record(file.get(), path, shown, bytes, age, apply, family);
      continue;
    }
    // A writer holds the row lock while it rewrites the entry; the entry goes only under it.
    os_fd::Fd lock(::open(row_lock.c_str(), O_RDWR | O_CLOEXEC));
    if (!lock.ok()) {
      keep_state_file(family, shown, "row lock unavailable: " + errno_text(errno));
      continue;
    }
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      keep_state_file(family, shown, "row lock held: " + errno_text(errno));
      continue;
    }
    // Locks and unlocks through the row lock's descriptor, while the path check below uses the
    // entry's own.
    HeldLock held{lock.get()};
    revalidate_and_record(file.get(), path, shown, bytes, age, apply, family);
  }
}

// Reports a dry run even when the caller asked to apply, because nothing was touched.
StateFilesReapSummary unavailable_state_reap(std::string reason) {
  StateFilesReapSummary r;
  r.skip_reason = std::move(reason);
  r.applied = false;
  r.dry_run = true;
  return r;
}

namespace {

void add_totals(StateReapTotals& t, const StateReapFamilySummary& f) {
  t.scanned += f.scanned;
  t.deleted += f.deleted;
  t.would_delete += f.would_delete;
  t.bytes = saturating_add(t.bytes, f.bytes);
  if (f.oldest_age_s && (!t.oldest_age_s || *f.oldest_age_s > *t.oldest_age_s)) t.oldest_age_s = f.oldest_age_s;
  // The totals hold a count where a family holds a list. It may exceed `scanned`: a directory that
  // could not be read adds one kept entry and no scanned file.
  t.kept += f.kept.size();
}

}  // namespace

StateFilesReapSummary reap_state_files_with_roots(const StateReapRoots& roots,
                                                  const agents_config::StateReapConfig& config, bool apply,
                                                  std::optional<std::int64_t> now) {
  StateFilesReapSummary r;
  if (!config.enabled) {
    r.skip_reason = "disabled";
    r.applied = false;
    // Follows the request, so a disabled reap asked to apply reports neither `applied` nor
    // `dry_run`.
    r.dry_run = !apply;
    return r;
  }
  reap_mtime_family(roots.claims_base, roots.claims_dir / ".expired", config.expired_claims_retain_days, false, apply,
                    r.expired_claims, now);
  // Claim write temporaries outlive their write only when the writer died.
  reap_mtime_family(roots.claims_base, roots.claims_dir, 1, true, apply, r.claim_tmp, now);
  // An empty function tests false in the lock pass, so no call is made.
  const LockObserver none;
  reap_lock_family(roots.machine_locks_parent, roots.machine_locks_parent / "locks", config.locks_retain_days, apply,
                   r.plan_locks, none, now);
  reap_lock_family(roots.agents_home_parent, roots.agents_home / "locks", config.locks_retain_days, apply,
                   r.agent_locks, none, now);
  // Must run before the lock pass on the same directory. The other way round, an old free
  // "13.lock" would be deleted first and "13.json" would then be removed without a row lock. Both
  // passes fill one family, so its counts mix entries and locks.
  reap_cache_family(roots.state_root, roots.pr_status_cache_dir, config.pr_status_cache_retain_days, apply,
                    r.pr_status_cache, now);
  reap_lock_family(roots.state_root, roots.pr_status_cache_dir, config.locks_retain_days, apply, r.pr_status_cache,
                   none, now);
  // Summed once, after all passes, so the family filled by two passes is not added twice.
  for (const auto* f : {&r.expired_claims, &r.plan_locks, &r.agent_locks, &r.pr_status_cache, &r.claim_tmp})
    add_totals(r.totals, *f);
  r.applied = apply;
  r.dry_run = !apply;
  return r;
}

// Resolves every root before the first pass starts, so a root that fails leaves all families
// untouched instead of half of them reaped.
StateFilesReapSummary reap_state_files_for_cwd(const paths::AgentsHome& home, const fs::path& cwd,
                                               const agents_config::StateReapConfig& config, bool apply) {
  StateReapRoots roots;
  auto base = claims_root::global_claims_root();
  if (!base) return unavailable_state_reap("claims root unavailable");
  roots.claims_base = *base;
  roots.claims_dir = *base / ".jiv" / "claims";
  auto locks = agents_config::machine_locks_dir();
  if (!locks) return unavailable_state_reap("machine locks root unavailable");
  auto state = agents_config::state_dir(cwd);
  if (!state) return unavailable_state_reap("state root unavailable");
  roots.state_root = *state;
  auto cache = agents_config::pr_status_cache_dir(cwd);
  if (!cache) return unavailable_state_reap("PR-status cache root unavailable");
  roots.pr_status_cache_dir = *cache;
  // A bare relative name such as "locks" has no parent to work from.
  if (!locks->has_parent_path() || locks->parent_path().empty())
    return unavailable_state_reap("machine locks root unavailable");
  // Only the parent is stored and the reap appends "locks" itself, so the resolved directory has
  // to carry that name for the pass to look in the right place.
  roots.machine_locks_parent = locks->parent_path();
  roots.agents_home = home.path();
  // Used for display only: with a parent the lock shows as "agents/locks/w1.lock", and without one
  // the home itself is the root and it shows as "locks/w1.lock".
  roots.agents_home_parent =
      home.path().has_parent_path() && !home.path().parent_path().empty() ? home.path().parent_path() : home.path();
  return reap_state_files_with_roots(roots, config, apply);
}

// Works on the wording of the reasons, so rewording one in a pass can change the verdict. The
// whole reason is searched, including the system's error text appended to it. "held", "path
// replaced" and "within retention window" do not match.
bool state_reap_has_failures(const StateFilesReapSummary& report) {
  if (report.skip_reason) return true;
  for (const auto* f : {&report.expired_claims, &report.plan_locks, &report.agent_locks, &report.pr_status_cache})
    for (const auto& k : f->kept)
      if (k.reason.find("failed") != std::string::npos || k.reason.find("unavailable") != std::string::npos ||
          k.reason.find("revalidation") != std::string::npos)
        return true;
  return false;
}

namespace {

// Null means that no file was measured, which differs from an oldest age of 0.
Json opt_u64(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }

Json entries_json(const std::vector<StateReapEntry>& entries) {
  Json out = Json::array();
  for (const auto& e : entries) out.push_back(Json{{"path", e.path}, {"bytes", e.bytes}, {"age_s", e.age_s}});
  return out;
}

// The order of the assignments shows in the dumped text, which the tests compare literally.
Json family_json(const StateReapFamilySummary& f) {
  Json kept = Json::array();
  for (const auto& k : f.kept) kept.push_back(Json{{"path", k.path}, {"reason", k.reason}});
  Json j = Json::object();
  j["scanned"] = f.scanned;
  j["deleted"] = f.deleted;
  j["would_delete"] = f.would_delete;
  j["bytes"] = f.bytes;
  j["oldest_age_s"] = opt_u64(f.oldest_age_s);
  j["kept"] = std::move(kept);
  j["deleted_entries"] = entries_json(f.deleted_entries);
  j["would_delete_entries"] = entries_json(f.would_delete_entries);
  return j;
}

}  // namespace

// `kept` is a number under "totals" but a list of path and reason under each family.
Json state_reap_json(const StateFilesReapSummary& report) {
  Json families = Json::object();
  families["expired_claims"] = family_json(report.expired_claims);
  families["plan_locks"] = family_json(report.plan_locks);
  families["agent_locks"] = family_json(report.agent_locks);
  families["pr_status_cache"] = family_json(report.pr_status_cache);
  families["claim_tmp"] = family_json(report.claim_tmp);
  Json totals = Json::object();
  totals["scanned"] = report.totals.scanned;
  totals["deleted"] = report.totals.deleted;
  totals["would_delete"] = report.totals.would_delete;
  totals["bytes"] = report.totals.bytes;
  totals["oldest_age_s"] = opt_u64(report.totals.oldest_age_s);
  totals["kept"] = report.totals.kept;
  Json j = Json::object();
  j["families"] = std::move(families);
  j["totals"] = std::move(totals);
  j["applied"] = report.applied;
  j["dry_run"] = report.dry_run;
  j["skip_reason"] = report.skip_reason ? Json(*report.skip_reason) : Json(nullptr);
  return j;
}

}  // namespace jiv::gc_sweep
