/*
 * Works out whether workers are still alive, stamps the registry's state so a later change can be
 * noticed, and tracks whether the running executable has drifted. The slow checks run through a
 * caller-supplied `spawn` and leave their results in mutex-guarded slots, which the caller polls
 * with `take` or `tick`. A quiet verdict carries the activity time and registry stamp it was made
 * under, and `probe_verdict_fresh` compares both with current values before it counts. An atomic
 * flag keeps a second check from starting while one is marked as running.
 */
#include "daemon/core/quiet_retire.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "client/rpc/client.h"
#include "daemon/context/registry_access.h"
#include "home/paths/paths_daemon.h"
#include "os/process_proof/process_proof.h"
#include "registry/state/decode.h"
#include "registry/state/registry_read.h"
#include "registry/state/registry_store.h"
#include "store/store_conn/store_conn.h"

namespace jiv::quiet_retire {

namespace fs = std::filesystem;

// Answers true only when no row shows a sign of life. A registry that exists but cannot be read,
// parsed or decoded answers false, because unknown contents cannot prove that nobody is working.
bool no_live_worker(const paths::AgentsHome& home) {
  const fs::path registry = home.registry_json();
  // The registry lives in the tables of graph.db; the legacy registry.json is
  // long gone on a migrated home, so its absence says nothing about live agents.
  // Only a home with neither store nor file has no agents to wait for.
  auto db = registry_read::database_path(registry);
  std::error_code ec;
  bool have_db = db && fs::exists(*db, ec);
  bool have_file = fs::exists(registry, ec);
  if (!have_db && !have_file) return true;

  auto text = registry_read::registry_text(registry);
  if (!text) return false;
  auto doc = json_text::parse(*text);
  if (!doc) return false;
  auto decoded = state::decode_registry_value(registry, std::move(*doc));
  if (!decoded) return false;

  auto names = paths::scan_worker_sockets(home);
  std::set<std::string> with_socket(names.begin(), names.end());
  for (const auto& row : decoded->registry.agents) {
    // A socket file alone proves nothing, since it can outlive its worker; only a successful
    // connect does. When the connect fails, the row still goes through the pid check below.
    if (!row.short_id.empty() && with_socket.count(row.short_id)) {
      if (auto sock = paths::worker_sock(home, row.short_id)) {
        auto fd = client::connect_unix(*sock);
        if (fd) {
          ::close(*fd);
          return false;
        }
      }
    }
    // Signal 0 delivers nothing and only tests the target. Ids below 2 are skipped because 0 would
    // address the caller's own process group and 1 is the init process.
    if (row.pid && *row.pid >= 2 && ::kill(static_cast<pid_t>(*row.pid), 0) == 0) {
      auto start = process_proof::process_start_time(*row.pid);
      // An id can be reused, so the row is dismissed only when both start times are known and
      // differ. If a row recorded pid 500 with one start time and pid 500 now has another, it is a
      // different process; a missing time on either side counts as alive.
      if (!start) return false;
      if (!row.pid_start_time) return false;
      if (process_proof::same_start_time(*row.pid_start_time, *start)) return false;
    }
  }
  return true;
}

// Gives the bare revision number while the tables own the registry, and otherwise the object from
// `watch_version`. Nothing is returned when the state cannot be read.
std::optional<Json> registry_stamp(const paths::AgentsHome& home) {
  const fs::path registry = home.registry_json();
  if (registry_read::table_owns(registry)) {
    auto db = registry_read::database_path(registry);
    if (!db) return std::nullopt;
    auto c = store_conn::open_read(*db);
    if (!c) return std::nullopt;
    auto r = c->query_int("SELECT CAST(value AS INTEGER) FROM registry_meta WHERE key='revision'");
    if (!r || !*r) return std::nullopt;
    return Json(**r);
  }
  return watch_version(registry);
}

namespace {

// Puts the revision in the fields used for a file's stamp, so watchers see one shape from either
// source: revision 7 becomes `mtime_nanos` 7 with `len` 0.
Json revision_stamp(int64_t revision) {
  Json j = Json::object();
  j["mtime_nanos"] = revision;
  j["len"] = 0;
  return j;
}

}  // namespace

std::optional<Json> watch_version(const fs::path& registry) {
  // A watcher asks this on every poll: the revision alone, on the thread's kept
  // read connection, answers while the tables own the registry. Anything else
  // (no store yet, a legacy file not imported, a failed read) takes the long way.
  if (auto rev = daemon::registry_revision(registry)) return revision_stamp(*rev);
  if (registry_read::table_owns(registry)) {
    auto v = registry_store::read_versioned(registry);
    if (!v) return std::nullopt;
    return revision_stamp(v->revision);
  }
  struct stat st {};
  if (::stat(registry.c_str(), &st) != 0) return std::nullopt;
  // Times before 1970 become 0; otherwise seconds and nanoseconds join into one number, so 2 s and
  // 5 ns give 2000000005.
  int64_t ns = st.st_mtim.tv_sec < 0 ? 0 : st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  Json j = Json::object();
  j["mtime_nanos"] = ns;
  j["len"] = static_cast<uint64_t>(st.st_size);
  return j;
}

// A quiet verdict holds only if nothing moved since it was made: the activity times must be equal
// and the stamps must match. A stamp on one side only is a mismatch, while two absent stamps count
// as equal.
bool probe_verdict_fresh(bool quiet, Clock::time_point verdict_activity, Clock::time_point current_activity,
                         const std::optional<Json>& verdict_stamp, const std::optional<Json>& fresh_stamp) {
  if (!quiet) return false;
  if (verdict_activity != current_activity) return false;
  if (verdict_stamp.has_value() != fresh_stamp.has_value()) return false;
  return !verdict_stamp || *verdict_stamp == *fresh_stamp;
}

Json daemon_exited_payload(const std::string& reason) {
  Json j = Json::object();
  j["clean"] = reason != "socket-lost";
  j["reason"] = reason;
  return j;
}

void Probe::start(const paths::AgentsHome& home, Clock::time_point activity, const SpawnBlocking& spawn) {
  // `exchange` returns the previous value, so testing and claiming the flag is one step and two
  // callers cannot both start a probe.
  if (running->exchange(true)) return;
  auto flag = running;
  auto l = lock;
  auto s = slot;
  fs::path root = home.path();
  spawn([flag, l, s, root, activity]() {
    SweepGate gate(flag);
    auto h = paths::AgentsHome::at(root);
    bool quiet = no_live_worker(h);
    auto stamp = registry_stamp(h);
    // The mutex is taken only after the slow reads, so `take` waits for no more than the store
    // into the slot.
    std::lock_guard<std::mutex> g(*l);
    *s = Verdict{activity, quiet, std::move(stamp)};
  });
}

std::optional<Verdict> Probe::take() {
  std::lock_guard<std::mutex> g(*lock);
  // Moving out of an optional leaves it engaged, so without the reset the next call would hand
  // back a moved-from verdict.
  auto v = std::move(*slot);
  slot->reset();
  return v;
}

DriftFlag::DriftFlag()
    : lock_(std::make_shared<std::mutex>()),
      verdict_(std::make_shared<std::optional<bool>>()),
      running_(std::make_shared<std::atomic<bool>>(false)) {}

// Starts a check on every sixth call and returns the latest stored verdict with whether this call
// was due. The verdict is empty until a first check finishes, and it is kept between calls rather
// than consumed.
std::pair<std::optional<bool>, bool> DriftFlag::tick(const std::optional<drift::ExeFingerprint>& fp,
                                                     const SpawnBlocking& spawn) {
  uint32_t n = ++counter_;
  bool due = n >= 6;
  if (due) {
    // The count restarts even if the previous check is still running; that turn is skipped and the
    // next chance comes six calls later.
    counter_ = 0;
    if (!running_->exchange(true)) {
      auto flag = running_;
      auto l = lock_;
      auto v = verdict_;
      spawn([flag, l, v, fp]() {
        SweepGate gate(flag);
        // Without a fingerprint there is nothing to compare, so the answer is false, as it is for
        // any outcome other than drift.
        bool drifted = fp && drift::self_drift(*fp) == drift::Outcome::drift;
        std::lock_guard<std::mutex> g(*l);
        *v = drifted;
      });
    }
  }
  // Locked only after `spawn` returns: a `spawn` that runs its task inline needs this same mutex
  // and would otherwise deadlock.
  std::lock_guard<std::mutex> g(*lock_);
  return {*verdict_, due};
}

}  // namespace jiv::quiet_retire
