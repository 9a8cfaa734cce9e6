// One post-merge sync of the canonical checkout: the checks that turn a run
// away, the single-flight lease, the buildable check, the command and the
// re-pull that brings turned-away merges in.

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "claims/store/lease.h"
#include "home/paths/paths.h"
#include "pr_watch/sync/sync_canonical.h"

namespace jiv::sync_canonical {
namespace {

using nlohmann::json;

// Both the sync lease and the priority lane get this lifetime: 1,800,000 ms is 30 minutes, three
// times the 600 seconds named in the timeout message.
constexpr std::int64_t kLeaseTtlMs = 1'800'000;
constexpr std::string_view kLeaseKey = "post-merge-sync";
constexpr std::string_view kPriorityKey = "test:priority";
// Goes only into the timeout message. The ShellRunner handed in decides when a command has timed
// out, so changing this number changes the text and not the limit.
constexpr int kShellLimitSecs = 600;

// A leg matches when it equals one of the words or continues with a space after it. "jiv update
// --now" is dropped, while "jiv updater" stays because the next character is 'r'. The comparison
// is case-sensitive and expects a leg that is already trimmed.
bool is_dropped_leg(std::string_view leg) {
  for (std::string_view word : {"jiv update", "jiv doctor update", "cargo install"}) {
    if (leg == word) return true;
    if (leg.size() > word.size() && leg.starts_with(word) && leg[word.size()] == ' ') return true;
  }
  return false;
}

using text::join;

bool blank(std::string_view s) { return text::trim(s, text::Blanks::Unicode).empty(); }

// Folds only A-Z, so the result does not depend on the locale. Used on both sides of the
// owner/repo comparison.
std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The reference members point at the locals and arguments of run_sync_with_shell, so a Run must
// not outlive that call. Lines pushed to out and err land directly in the SyncOutcome it returns.
struct Run {
  const Deps& deps;
  const PostMergeCfg& cfg;
  const std::filesystem::path& root;
  std::uint64_t pr;
  const std::string& sha;
  const json& view;
  const ShellRunner& shell;
  std::vector<std::string>& out;
  std::vector<std::string>& err;
};

// The caller must hold the single-flight lease and releases it after the return. The value
// returned becomes the exit code of the whole run.
std::int32_t sync_under_lease(Run r) {
  const std::string short_sha = short_commit(r.sha);
  // Asked again although the caller has already looked: another run may have stamped the marker
  // and freed the lease between that look and our acquire.
  if (marker_present(r.root, r.sha)) {
    r.out.push_back("post-merge sync: already synced " + short_sha);
    return 0;
  }
  // Entries that are not objects, or whose path is not a string, are passed over, so the count
  // printed below covers usable paths only.
  std::vector<std::string> files;
  if (auto it = r.view.find("files"); it != r.view.end() && it->is_array())
    for (const auto& f : *it)
      if (f.is_object())
        if (auto p = f.find("path"); p != f.end() && p->is_string()) files.push_back(p->get<std::string>());
  // No patterns means no filter, and each merge goes on to the command. With patterns set, one
  // matching file is enough, and an empty file list counts as nothing buildable.
  if (!r.cfg.sync_paths.empty()) {
    bool buildable = false;
    for (const auto& f : files)
      for (const auto& pat : r.cfg.sync_paths)
        if (match_class(f, pat)) buildable = true;
    if (!buildable) {
      // Stamped although nothing ran, so that later runs for this commit stop at the marker check.
      // This path writes no receipt.
      stamp_synced_marker(r.root, r.sha, r.err);
      std::vector<std::string> quoted;
      for (const auto& p : r.cfg.sync_paths) quoted.push_back("'" + p + "'");
      r.out.push_back("post-merge sync: skipped - no buildable change (" + std::to_string(files.size()) +
                      " files, none matched [" + join(quoted, ", ") + "]); marked " + short_sha);
      return 0;
    }
  }
  json payload = json::object();
  payload["canonical"] = r.root.string();
  payload["files"] = files;
  payload["pr"] = r.pr;
  payload["sha"] = r.sha;
  // The check is optional. Only a non-empty string under "refusal" stops the run; null, a missing
  // key or an answer that is no object lets it go on. A refusal leaves the commit unmarked, so a
  // later run can try again.
  if (r.deps.canonical_answer) {
    json answer = r.deps.canonical_answer(payload);
    if (answer.is_object())
      if (auto it = answer.find("refusal"); it != answer.end() && it->is_string() && !it->get<std::string>().empty()) {
        r.err.push_back(it->get<std::string>());
        return 1;
      }
  }
  r.out.push_back("post-merge sync: running in " + r.root.string() + " for " + short_sha);

  // The lane is a courtesy and not a condition: when it is not acquired the build still runs, with
  // a warning if another holder is known. It is taken without a root, unlike the sync lease, which
  // is tied to one checkout.
  const std::string lane_holder = "worktree:" + r.root.string();
  bool lane = false;
  {
    claims::AcquireOpts o;
    o.ttl_ms = kLeaseTtlMs;
    o.reason = "post-merge sync install priority";
    o.pid_unavailable = true;
    auto got = claims::acquire(kPriorityKey, lane_holder, o);
    if (got.acquired()) lane = true;
    else if (auto* other = std::get_if<claims::HeldByOther>(&got.value))
      r.err.push_back("post-merge install: test:priority held by " + other->holder + "; building without priority");
  }
  // Does nothing unless this run got the lane, so another holder's claim is left alone. The flag
  // is cleared first, which makes a second call harmless, and a failed release only adds a line to
  // err.
  auto release_lane = [&] {
    if (!lane) return;
    lane = false;
    auto rel = claim_store::release(kPriorityKey, lane_holder, std::nullopt, std::nullopt);
    if (!rel) r.err.push_back("post-merge install: priority lane release failed: " + rel.error());
  };

  Legs legs = split_legs(r.cfg.sync_command);
  for (const auto& d : legs.dropped)
    r.out.push_back("post-merge sync: dropped '" + d +
                    "' from sync_command: a post-merge sync never starts a binary update or compile (the tarball for "
                    "the new rev is not published yet)");
  // Rejoined with && so that a failing leg still stops those after it. "git pull && cargo install
  // --path . && jiv update" becomes "git pull".
  const std::string command = join(legs.kept, " && ");
  if (blank(command)) {
    release_lane();
    stamp_synced_marker(r.root, r.sha, r.err);
    r.out.push_back("post-merge sync: sync_command held only update/compile legs; nothing to run; marked " + short_sha);
    return 0;
  }
  ShellOutcome ran = r.shell(command, r.root);
  // Given back before the outcome is looked at, so the failure return and the re-pull below both
  // run without the lane.
  release_lane();
  if (ran.timed_out)
    r.err.push_back("post-merge sync: sync_command timed out after " + std::to_string(kShellLimitSecs) +
                    "s; marker withheld, will retry");
  // A failure leaves the commit unmarked and the pending markers in place, records a receipt and
  // hands the command's own exit code to the caller.
  if (ran.exit != 0) {
    append_receipt(r.deps.clock, r.root, r.pr, r.sha, ran.exit, ran.timed_out, 0, ran.stderr_text, r.err);
    r.err.push_back("post-merge sync: failed (exit " + std::to_string(ran.exit) + "); marker withheld, will retry");
    // Prints the configured command, dropped legs included, which can be longer than what was run.
    r.err.push_back("  command: " + r.cfg.sync_command);
    if (!blank(ran.stderr_text)) r.err.push_back("  stderr: " + last_2000(ran.stderr_text));
    if (!blank(ran.stdout_text)) r.err.push_back("  stdout: " + last_2000(ran.stdout_text));
    return ran.exit;
  }
  // Stamped before the re-pull, so a pull that fails does not make the next run repeat a command
  // that has succeeded.
  stamp_synced_marker(r.root, r.sha, r.err);
  r.out.push_back("post-merge sync: synced " + short_sha);
  std::uint64_t re_pulled = 0;
  // Despite its name this only lists the markers; the loop below deletes them once the pull has
  // worked. One pull serves all of them, and a marker under a new name that arrives after this
  // listing is left for a later run.
  auto pending = drain_pending(r.root);
  if (!pending.empty()) {
    auto pulled = r.deps.pull(r.root);
    if (!pulled) {
      r.err.push_back("post-merge sync: re-pull failed (" + pulled.error() + "); " + std::to_string(pending.size()) +
                      " pending marker(s) kept, next sweep retries");
    } else {
      for (const auto& name : pending) {
        std::error_code rm;
        std::filesystem::remove(r.root / ".jiv" / "post-merge-sync-pending" / name, rm);
      }
      re_pulled = pending.size();
      const std::string head = pulled->empty() ? "" : ", head " + pulled->substr(0, 12);
      r.out.push_back("post-merge sync: re-pulled " + std::to_string(re_pulled) + " pending merge(s)" + head);
    }
  }
  // Written with exit 0 even when the re-pull failed; re_pulled is then still 0.
  append_receipt(r.deps.clock, r.root, r.pr, r.sha, 0, false, re_pulled, std::nullopt, r.err);
  return 0;
}

}  // namespace

// Cuts at each "&&" and trims the pieces, keeping their order within each list. Empty pieces are
// kept too: "make &&  && make" gives "make", "" and "make". A command without "&&" is a single
// leg.
Legs split_legs(std::string_view command) {
  Legs legs;
  std::size_t start = 0;
  while (true) {
    auto at = command.find("&&", start);
    std::string leg(text::trim(command.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start),
                               text::Blanks::Unicode));
    (is_dropped_leg(leg) ? legs.dropped : legs.kept).push_back(leg);
    if (at == std::string_view::npos) break;
    start = at + 2;
  }
  return legs;
}

// The checks run from local to costly: config, origin, gh, markers, running chain, lease. Most
// refusals exit 0 because there is nothing to do; a failed gh call or unreadable output exits 1.
SyncOutcome run_sync_with_shell(const Deps& deps, const std::filesystem::path& cwd, std::uint64_t pr,
                                const ShellRunner& shell) {
  SyncOutcome o;
  const PostMergeCfg cfg = read_config(cwd);
  if (blank(cfg.sync_command)) {
    o.stdout_lines.push_back("post-merge sync: not configured");
    return o;
  }
  // From here on markers, lease and command use root and not cwd; cwd stands in when no canonical
  // root is found.
  const std::filesystem::path root = paths::canonical_repo_root(cwd).value_or(cwd);
  auto slug = deps.origin(root);
  if (!slug) {
    o.stderr_lines.push_back("post-merge sync: canonical " + root.string() + " has no resolvable origin; skipping");
    return o;
  }
  const std::string n = std::to_string(pr);
  auto viewed = deps.gh({"pr", "view", n, "--repo", *slug, "--json", "state,mergeCommit,files,url"}, root);
  if (!viewed) {
    if (viewed.error().kind == GhErr::Kind::unavailable) {
      o.stderr_lines.push_back("post-merge sync: gh not found on PATH; skipping");
    } else {
      o.stderr_lines.push_back("post-merge sync: gh pr view #" + n + " failed: " + viewed.error().message);
      o.exit = 1;
    }
    return o;
  }
  json view;
  try {
    view = json::parse(text::trim(*viewed, text::Blanks::Unicode));
  } catch (const json::parse_error& e) {
    o.stderr_lines.push_back("post-merge sync: gh pr view #" + n + " failed: non-JSON gh output: " + e.what());
    o.exit = 1;
    return o;
  }
  const json empty = json::object();
  // Valid JSON that is not an object, such as a list, is read as an empty object and ends as "not
  // merged (state=)". v is a reference, so view and empty must live until the lease section is
  // done.
  const json& v = view.is_object() ? view : empty;
  std::string state;
  if (auto it = v.find("state"); it != v.end() && it->is_string()) state = it->get<std::string>();
  if (state != "MERGED") {
    o.stdout_lines.push_back("post-merge sync: PR #" + n + " not merged (state=" + state + "); skipping");
    return o;
  }
  // Refuses only when the URL yields a repository that differs from the origin, ignoring letter
  // case. A missing or unreadable URL does not stop the run.
  if (auto it = v.find("url"); it != v.end() && it->is_string())
    if (auto pr_slug = slug_from_pr_url(it->get<std::string>()); pr_slug && lower_ascii(*pr_slug) != lower_ascii(*slug)) {
      o.stderr_lines.push_back("post-merge sync: PR repo " + *pr_slug + " != canonical origin " + *slug +
                               "; refusing to sync the wrong repo");
      return o;
    }
  const json* oid = nullptr;
  if (auto mc = v.find("mergeCommit"); mc != v.end() && mc->is_object())
    if (auto it = mc->find("oid"); it != mc->end() && it->is_string()) oid = &*it;
  if (!oid) {
    o.stdout_lines.push_back("post-merge sync: PR #" + n + " has no merge commit yet; skipping");
    return o;
  }
  const std::string sha = oid->get<std::string>();
  const std::string short_sha = short_commit(sha);
  if (marker_present(root, sha)) {
    o.stdout_lines.push_back("post-merge sync: already synced " + short_sha);
    return o;
  }
  // The pending marker records the merge, so that a later successful sync of this root pulls it
  // in.
  if (auto chain = chain_alive(root); chain.alive) {
    write_pending(root, sha, o.stderr_lines);
    o.stdout_lines.push_back("post-merge sync: chain already running for this checkout (pid " +
                             std::to_string(chain.pid) + "); marked pending; skipping");
    return o;
  }
  // The process id and nanos() tell apart two runs for the same PR, even two threads of one
  // process.
  const std::string holder =
      "sync-canonical:" + n + ":" + std::to_string(::getpid()) + ":" + std::to_string(nanos());
  claims::AcquireOpts opts;
  opts.ttl_ms = kLeaseTtlMs;
  opts.reason = "single-flight: post-merge canonical sync";
  opts.root = root;
  opts.pid = static_cast<std::int32_t>(::getpid());
  opts.pid_provenance = "holder-process";
  auto got = claims::acquire(kLeaseKey, holder, opts);
  if (!got.acquired()) {
    std::string suffix;
    if (auto* other = std::get_if<claims::HeldByOther>(&got.value)) {
      // HeldByOther is used only for the holder's name, so the expiry takes a second lookup. The
      // lease may be gone by then, which also prints as "no expiry".
      auto [st, rec] = claims::status(kLeaseKey, root);
      (void)st;
      const std::string expiry = rec && rec->expires_at ? fmt_ts(*rec->expires_at) : "no expiry";
      suffix = " (held by " + other->holder + ", expires " + expiry + ")";
    }
    write_pending(root, sha, o.stderr_lines);
    o.stdout_lines.push_back("post-merge sync: in progress elsewhere for " + short_sha + suffix +
                             "; marked pending; skipping");
    return o;
  }
  // The initialisers follow the field order of Run. The lease is released after each return of
  // sync_under_lease, and the result of that release does not change the exit code.
  o.exit = sync_under_lease(Run{deps, cfg, root, pr, sha, v, shell, o.stdout_lines, o.stderr_lines});
  (void)claims::release(kLeaseKey, holder, root, std::nullopt);
  return o;
}

}  // namespace jiv::sync_canonical
