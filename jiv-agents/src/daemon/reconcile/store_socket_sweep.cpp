/*
 * Walks two directories once, removes leftover sockets and lock files, and emits one event for
 * each file it counts. In the state directory a .store.sock name is a candidate only while its
 * database is absent; in the per-user directory .sock files go straight to the probe and
 * .sock.lock files to the lock test. A directory that cannot be opened is skipped, and a read
 * error ends the walk of that directory only.
 */
#include "daemon/reconcile/store_socket_sweep.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text/text.h"
#include "daemon/reconcile/socket_probe.h"
#include "graph/store/graph_db.h"
#include "worker/store_keeper/store_socket.h"

namespace jiv::reconcile {

namespace {

using Json = json_text::Json;
namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kConnectLimit{250};

bool has_metadata(const fs::path& p) {
  // lstat does not follow links, so a dangling symlink still counts as present.
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// A socket of an existing store is its keeper's business, whatever its state.
bool store_database_exists(const fs::path& dir, const std::string& name) {
  // "graph.json.store.sock" gives the stem "graph.json", from which the database path is derived.
  std::string stem = name.substr(0, name.rfind(".store.sock"));
  fs::path db = backlog::database_path(dir / stem);
  return has_metadata(db);
}

bool remove_file(const fs::path& p) {
  std::error_code ec;
  // fs::remove returns false without an error when the file is already gone, so such a file is
  // neither counted nor journaled.
  return fs::remove(p, ec) && !ec;
}

// The lock is held while the file goes, so a keeper opening it afterwards works on a new file.
bool take_abandoned_lock(const fs::path& lock, const daemon::Emitter& em) {
  fs::path sock = lock;
  // Only the last extension goes: "k1.sock.lock" becomes "k1.sock".
  sock.replace_extension();
  if (has_metadata(sock)) return false;
  int fd = ::open(lock.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool removed = false;
  // LOCK_NB makes a held lock fail at once, so a live holder cannot stall the sweep.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && remove_file(lock)) {
    em.emit("store_seat_lock_unlinked", Json{{"path", text::utf8_lossy(lock.native())}});
    removed = true;
  }
  ::close(fd);
  return removed;
}

bool unlink_if_stale(const fs::path& sock, const daemon::Emitter& em) {
  if (connect_unix(sock, kConnectLimit) != Connect::NoListener) return false;
  if (!remove_file(sock)) return false;
  em.emit("store_socket_unlinked", Json{{"path", text::utf8_lossy(sock.native())}});
  return true;
}

}  // namespace

std::pair<size_t, size_t> store_socket_sweep_in(const fs::path& state_dir, const fs::path& store_dir,
                                                const daemon::Emitter& em) {
  size_t sockets = 0, locks = 0;
  for (const auto& root : {state_dir, store_dir}) {
    bool per_user = root == store_dir;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::string name = text::utf8_lossy(it->path().filename().native());
      if (per_user) {
        if (name.ends_with(".sock.lock")) {
          locks += take_abandoned_lock(it->path(), em);
        } else if (name.ends_with(".sock")) {
          sockets += unlink_if_stale(it->path(), em);
        }
      } else if (name.ends_with(".store.sock") && !store_database_exists(root, name)) {
        sockets += unlink_if_stale(it->path(), em);
      }
    }
  }
  return {sockets, locks};
}

std::pair<size_t, size_t> store_socket_sweep(const paths::AgentsHome& home, const daemon::Emitter& em) {
  auto state_dir = home.path().has_parent_path() ? home.path().parent_path() : home.path();
  return store_socket_sweep_in(state_dir, store_keeper::fallback_dir(), em);
}

}  // namespace jiv::reconcile
