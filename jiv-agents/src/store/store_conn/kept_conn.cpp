#include "store/store_conn/kept_conn.h"

#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <utility>

#include "store/store_conn/internal/process_state.h"

namespace jiv::store_conn {

namespace fs = std::filesystem;

std::optional<FileStamp> stamp_file(const fs::path& path, Proof proof) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileStamp f;
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  if (proof == Proof::SameFile) return f;
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  f.size = st.st_size;
  f.mtime_sec = st.st_mtim.tv_sec;
  f.mtime_nsec = st.st_mtim.tv_nsec;
  struct stat wal {};
  if (::stat((path.native() + "-wal").c_str(), &wal) == 0) f.wal_ino = wal.st_ino;
  return f;
}

namespace {

std::atomic<pid_t> g_this_process{0};

// This process's id, kept current across fork() by a handler, since a set
// asks on every take and every give back whether it still is in the process
// that kept its connections. A child started any other way runs none of this
// code before it execs.
pid_t this_process() {
  static const bool watched = [] {
    g_this_process.store(::getpid());
    (void)::pthread_atfork(nullptr, nullptr, [] { g_this_process.store(::getpid()); });
    return true;
  }();
  (void)watched;
  return g_this_process.load(std::memory_order_relaxed);
}

bool proves(Proof proof, const FileStamp& kept, const FileStamp& now) {
  if (proof == Proof::SameFile) return kept.dev == now.dev && kept.ino == now.ino;
  return kept == now;
}

}  // namespace

KeptConns::KeptConns(Proof proof, std::size_t capacity)
    : proof_(proof), capacity_(capacity), pid_(this_process()) {
  if (capacity_ > 0) idle_.reserve(capacity_);  // so that giving back never allocates
}

KeptConns::~KeptConns() {
  for (auto& k : take_all()) retire(std::move(k));
}

void KeptConns::leave_inherited() {
  if (pid_ == this_process()) return;
  std::vector<Conn> conns;
  conns.reserve(idle_.size());
  for (auto& k : idle_) conns.push_back(std::move(k.conn));
  idle_.clear();
  internal::leave_open(std::move(conns));
  pid_ = this_process();
}

void KeptConns::retire(KeptConn k) const {
  // Closed for good: not handed on to the thread's KeepOpen scope, which would
  // keep it as a connection to whatever file the path names by now.
  k.conn.keep_ = false;
  if (!k.conn || proof_ != Proof::Untouched) return;
  auto now = stamp_file(k.conn.path(), proof_);
  if (!now || *now != k.file) k.conn.close_without_checkpoint();
}

std::vector<KeptConn> KeptConns::take_all() {
  std::lock_guard<std::mutex> g(mu_);
  leave_inherited();
  std::vector<KeptConn> out = std::move(idle_);
  idle_.clear();
  if (capacity_ > 0) idle_.reserve(capacity_);
  return out;
}

std::optional<KeptConn> KeptConns::take(const fs::path& path, const std::optional<FileStamp>& now) {
  std::optional<KeptConn> found;
  {
    std::lock_guard<std::mutex> g(mu_);
    leave_inherited();
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (it->conn.path().native() != path.native()) continue;
      found.emplace(std::move(*it));
      idle_.erase(it);
      break;
    }
  }
  if (!found) return std::nullopt;
  if (now && proves(proof_, found->file, *now)) return found;
  // Closed here, outside the lock: a close may checkpoint.
  retire(std::move(*found));
  return std::nullopt;
}

std::optional<KeptConn> KeptConns::take(const fs::path& path) { return take(path, stamp_file(path, proof_)); }

void KeptConns::give_back(Conn c, const FileStamp& file) {
  if (!c || !c.autocommit()) return;
  std::optional<KeptConn> evicted;
  {
    std::lock_guard<std::mutex> g(mu_);
    leave_inherited();
#ifndef NDEBUG
    // A handle idle here while it is given back had two holders.
    for (const auto& k : idle_) assert(k.conn.raw() != c.raw());
#endif
    if (capacity_ > 0 && idle_.size() >= capacity_) {
      evicted.emplace(std::move(idle_.front()));
      idle_.erase(idle_.begin());
    }
    idle_.push_back(KeptConn{std::move(c), file});
  }
  if (evicted) retire(std::move(*evicted));
}

std::size_t KeptConns::size() {
  std::lock_guard<std::mutex> g(mu_);
  leave_inherited();
  return idle_.size();
}

void KeptConns::clear() {
  for (auto& k : take_all()) retire(std::move(k));
}

}  // namespace jiv::store_conn
