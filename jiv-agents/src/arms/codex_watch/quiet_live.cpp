// The live side of the quiet worker pass: the stores it reads, the services it
// asks and the children it runs.

#include <chrono>
#include <csignal>
#include <system_error>

#include <fmt/format.h>

#include "arms/burn_watch/owner_notes.h"
#include "arms/codex_watch/quiet_run.h"
#include "base/text/text.h"
#include "claims/store/lease.h"
#include "drivers/codex/codex_daemon.h"
#include "drivers/codex/codex_inject.h"
#include "drivers/codex/codex_loaded.h"
#include "evidence/scrape/scrape.h"
#include "gc/inventory/harness_store_index.h"
#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"
#include "home/state_layout/state_layout.h"
#include "journal/events/events.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/process_proof/process_proof.h"
#include "registry/receipt/receipt.h"
#include "registry/state/decode.h"

namespace jiv::codex_watch::quiet {

namespace fs = std::filesystem;

namespace {

// Applies to each git command, not to a whole salvage. A salvage runs up to eight commands, so in
// the worst case it can take about four minutes.
constexpr std::uint64_t kGitLimitS = 30;

// "/x/state/agents" gives "/x/state"; a bare "agents" has no parent and is returned unchanged.
fs::path state_root(const fs::path& home) { return home.has_parent_path() ? home.parent_path() : home; }

// The newest of a row's store transcripts; a file whose time cannot be read
// ranks lowest, and of equal times the later candidate wins.
std::optional<fs::path> newest(const std::vector<fs::path>& files) {
  std::optional<fs::path> best;
  std::optional<fs::file_time_type> best_t;
  for (const auto& f : files) {
    std::error_code ec;
    const auto t = fs::last_write_time(f, ec);
    const std::optional<fs::file_time_type> when = ec ? std::nullopt : std::optional(t);
    // The first file is taken whatever its time. After that a readable time replaces an
    // unreadable, older or equal one, and an unreadable file replaces only another unreadable one.
    // With times 5, unreadable, 5, the third file wins.
    if (!best || (when && (!best_t || *when >= *best_t)) || (!when && !best_t)) {
      best = f;
      best_t = when;
    }
  }
  return best;
}

}  // namespace

// A recorded pid settles the question by itself and the socket is then not consulted. Only without
// one does the answer rest on the control socket, which must both exist and answer a probe.
bool app_server_down(const codex_daemon::CodexDaemonAdapter& adapter) {
  if (auto st = adapter.provider_state(); st && st->pid) return !codex_daemon::state_is_alive(*st);
  std::error_code ec;
  // The error-code form returns false when the path cannot be examined, so that case counts as
  // down as well.
  if (!fs::exists(adapter.control_socket(), ec)) return true;
  return !codex_inject::probe_codex_app_server(adapter.control_socket());
}

namespace {

// Runs git in the worker's worktree but with a private index file, so staging for a salvage never
// alters what the worker has staged. New objects still go into the repository's own store.
struct Git {
  fs::path cwd;
  fs::path index;
  Result<std::string, std::string> operator()(std::vector<std::string> args) const {
    bounded_cmd::Command cmd("git", std::move(args));
    cmd.cwd = cwd;
    cmd.env["GIT_INDEX_FILE"] = index.string();
    auto ran = bounded_cmd::output_with_timeout_result(std::move(cmd), kGitLimitS);
    if (!ran) return Err(ran.error().message());
    // Checked ahead of the exit status so that a timeout is reported as such and not as whatever
    // git had printed by then.
    if (ran->timed_out) return Err(fmt::format("git timed out after {}s", kGitLimitS));
    if (!ran->success()) return Err(text::utf8_lossy(ran->err));
    return text::utf8_lossy(ran->out);
  }
};

// Git ends a printed hash with a newline, which has to go before the hash is used as an argument
// or in a message.
std::string trimmed(std::string s) { return std::string(text::trim(s)); }

}  // namespace

// Only a leading "jiv" is swapped for the path from scrape::jiv_bin(); other programs run as
// named. The empty check comes first because front() on an empty vector is undefined.
burn_watch::CommandResult command(const std::vector<std::string>& argv, const fs::path& cwd) {
  if (argv.empty() || argv.front() != "jiv") return burn_watch::run_command(argv, cwd);
  std::vector<std::string> named = argv;
  named.front() = scrape::jiv_bin();
  return burn_watch::run_command(named, cwd);
}

// Saves the worktree as a commit on a new recovery branch, using low-level git commands so that
// HEAD and the current branch stay put. The ref is written last, so a failure at an earlier step
// leaves no branch behind.
Result<std::string, std::string> salvage(const fs::path& cwd, const std::string& session, std::int64_t now) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return Err(ec.message());
  // mkdtemp overwrites the X's in place, so it needs a writable string and not a temporary.
  std::string tmpl = (base / "jiv-salvage-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return Err(std::error_code(errno, std::generic_category()).message());
  const fs::path dir = tmpl;
  // Removes the private index on every return below. The error-code form keeps the destructor from
  // throwing.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(dir, e);
    }
  } cleanup{dir};
  const Git git{cwd, dir / "index"};
  // Pins the parent to a hash before anything else. A repository with no commit yet, or a
  // directory outside any repository, stops here.
  auto parent = git({"rev-parse", "HEAD"});
  if (!parent) return Err(parent.error());
  const std::string head = trimmed(*parent);
  // The private index does not exist yet, and this fills it with HEAD's files. Without it, the
  // update below would know no tracked files and record no edits or deletions.
  if (auto r = git({"read-tree", "HEAD"}); !r) return Err(r.error());
  // Takes in edits and deletions of files HEAD knows; new files are left for the next step.
  if (auto r = git({"add", "--update"}); !r) return Err(r.error());
  // Untracked is judged against the private index, so files the worker staged but never committed
  // are listed here too. Ignored files are left out, and -z ends each name with a NUL so spaces
  // and newlines survive.
  auto others = git({"ls-files", "--others", "--exclude-standard", "-z"});
  if (!others) return Err(others.error());
  std::vector<std::string> add{"add", "--"};
  // For "a", NUL, "b c", NUL the loop adds "a" from position 0, moves to 2, adds "b c" and stops
  // at 6. A last name without a NUL is taken to the end of the text.
  for (std::size_t at = 0; at < others->size();) {
    auto nul = others->find('\0', at);
    if (nul == std::string::npos) nul = others->size();
    if (nul > at) add.push_back(others->substr(at, nul - at));
    at = nul + 1;
  }
  // A size of two means only the fixed words are there and no new file was found.
  if (add.size() > 2)
    if (auto r = git(add); !r) return Err(r.error());
  auto tree = git({"write-tree"});
  if (!tree) return Err(tree.error());
  // Creates a commit object only; nothing refers to it until update-ref succeeds.
  auto commit = git({"commit-tree", trimmed(*tree), "-p", head, "-m", "chore: preserve unfinished worker changes"});
  if (!commit) return Err(commit.error());
  const std::string sha = trimmed(*commit);
  const std::string ref = "refs/heads/recovery/" + session + "-" + std::to_string(now);
  // The all-zero old value: git refuses when the ref exists, so no recovery
  // branch is ever moved.
  if (auto r = git({"update-ref", ref, sha, "0000000000000000000000000000000000000000"}); !r) return Err(r.error());
  return "salvaged " + ref + " at " + sha + "; original index and worktree preserved";
}

Seams live_seams(const fs::path& agents_home, std::vector<Json> nodes) {
  Seams s;
  s.now_s = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  s.claim = [](const std::string& key) { return claims::status(key, std::nullopt); };
  // Shared and initially empty: the store index is built the first time a row needs it and then
  // reused for later rows through the same seams.
  auto index = std::make_shared<std::optional<gc_inventory::HarnessStoreIndex>>();
  s.transcript = [index](const state::RegistryEntry& r) -> std::optional<fs::path> {
    std::error_code ec;
    // A recorded transcript that still exists is used straight away, which spares building the
    // index.
    if (r.transcript_path && fs::is_regular_file(*r.transcript_path, ec)) return fs::path(*r.transcript_path);
    if (!*index) index->emplace();
    auto found = (*index)->matches(r);
    if (!found || found->empty()) return std::nullopt;
    return newest(*found);
  };
  s.app_server_down = [] { return app_server_down(codex_daemon::CodexDaemonAdapter::from_environment()); };
  s.loaded_ids = [] { return codex_inject::loaded_thread_ids(); };
  s.pid_gone = [](std::int64_t pid) { return process_proof::roster_death::pid_is_gone(pid); };
  s.receipt = [](const state::RegistryEntry& r) -> Result<ResumeFacts, std::string> {
    auto built = receipt::build_reap_receipt(r, std::nullopt, receipt::Writer::GcSweep);
    if (!built) return Err(built.error().message());
    return ResumeFacts{built->cwd, built->resume};
  };
  s.run = command;
  s.salvage = salvage;
  // The cache and the rows are held by shared pointers because the owner function outlives this
  // call; copies of that function then use the same cache.
  auto owners = std::make_shared<burn_watch::arm::OwnerCache>();
  auto rows = std::make_shared<const std::vector<Json>>(std::move(nodes));
  s.owner = [owners, rows, agents_home](const state::RegistryEntry& r, const std::string& node) {
    return burn_watch::arm::node_owner(r.cwd, agents_home / "registry.json", *rows, *owners, node);
  };
  s.emit = [journal = agents_home / "events.jsonl"](const std::string& type, const Json& data) -> Result<void, std::string> {
    if (auto r = events::EventEmitter(journal, "daemon").emit(type, data); !r) return Err(r.error().message());
    return {};
  };
  return s;
}

// Reads the registry, the graph and the evidence before creating the episode directory, so a
// failed read returns its error and leaves nothing new on disk.
Result<void, std::string> run(const fs::path& agents_home) {
  Inputs in;
  auto reg = state::load_registry(agents_home / "registry.json");
  if (!reg) return Err(reg.error().message());
  in.rows = std::move(reg->agents);
  backlog::RowQuery q;
  q.fields = std::vector<std::string>{"id", "status", "merge_status", "sessions", "parent", "project", "type"};
  auto nodes = graph_store::read_rows_where(state_layout::place(state_root(agents_home), "graph.json"), q);
  if (!nodes) return Err(nodes.error().message());
  in.nodes = std::move(*nodes);
  // The nodes are passed as a copy, since run_over still needs the ones kept in `in`.
  const Seams seams = live_seams(agents_home, in.nodes);
  // The clock gives seconds and this call takes milliseconds: 1,800,000,000 becomes
  // 1,800,000,000,000.
  auto evidence = watch_expiry::read_evidence_since(agents_home, seams.now_s() * 1000, watch_expiry::kWakeLookbackMs);
  if (!evidence) return Err(evidence.error());
  in.evidence = std::move(*evidence);
  in.episodes = agents_home / "quiet-recovery";
  std::error_code ec;
  // A directory that already exists is not an error, so repeated passes get through here.
  fs::create_directories(in.episodes, ec);
  if (ec) return Err(ec.message());
  return run_over(in, seams);
}

}  // namespace jiv::codex_watch::quiet
