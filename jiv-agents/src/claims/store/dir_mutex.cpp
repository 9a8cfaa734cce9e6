// A lock that is a directory: taken by creating it, released by removing it, and
// stolen from a holder that died once it is older than 120 seconds. Creating and
// renaming a directory are atomic, so short-lived processes need no lock daemon.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/audit_events.h"
#include "claims/store/probes.h"

namespace jiv::claims {

namespace fs = std::filesystem;

namespace {

// Age is the only condition for attempting a steal, so work done under the lock must end well
// within this time.
constexpr double kStaleSecs = 120.0;
constexpr auto kPause = std::chrono::milliseconds(100);

// Process-wide: every steal attempt gets its own reap path.
std::atomic<std::uint64_t> g_reap_seq{0};

// A missing file and an empty one both give an empty string, which callers take as an unknown
// owner.
std::string read_owner(const fs::path& dir) {
  std::ifstream f(dir / "owner", std::ios::binary);
  if (!f) return {};
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The nanosecond time tells apart two acquisitions by the same process.
std::string owner_token() {
  return hostname() + ":" + std::to_string(::getpid()) + ":" + std::to_string(time_text::now_epoch_nanos());
}

// On failure errno is left as lstat set it, and acquire_dir_mutex reads it to recognise a
// directory that has vanished.
std::optional<struct timespec> mtime_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtim;
}

// The nanosecond part may be negative and the sum still holds: 10.2 minus 8.9 is 2 - 0.7 = 1.3. A
// timestamp in the future counts as age 0 and so is not stale.
double age_secs(const struct timespec& m) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  double age = static_cast<double>(now.tv_sec - m.tv_sec) + static_cast<double>(now.tv_nsec - m.tv_nsec) / 1e9;
  return age < 0 ? 0 : age;
}

// Retry means the path may be free, so try again at once; Wait means pause first.
enum class Steal { Retry, Wait };

// Moves the directory aside before judging it: of several contenders only one rename can succeed,
// and the winner then examines a directory that nobody else will take by its old name.
Steal steal_if_stale(const fs::path& dir, double age, const struct timespec& seen_mtime) {
  std::string seen_owner = read_owner(dir);
  std::uint64_t seq = g_reap_seq.fetch_add(1);
  std::string name = dir.has_filename() ? text::utf8_lossy(dir.filename().native()) : std::string();
  // A sibling path keeps the rename within one directory. The pid separates processes and the
  // sequence number separates attempts inside one.
  fs::path reap = dir.parent_path() / (name + ".reap." + std::to_string(::getpid()) + "." + std::to_string(seq));
  if (::rename(dir.c_str(), reap.c_str()) != 0) {
    // Someone else released or stole it first.
    if (errno == ENOENT) return Steal::Retry;
    std::fprintf(stderr, "claims: could not steal stale mutex %s: %s\n", dir.c_str(), std::strerror(errno));
    return Steal::Wait;
  }
  // Between the age check and the rename the mutex may have changed hands.
  bool same = false;
  std::string now_owner = read_owner(reap);
  // A different owner settles the matter. The text may be empty when a new holder has made the
  // directory but not yet written its file, and then the modification time decides.
  if (!now_owner.empty() && now_owner != seen_owner) {
    same = false;
  } else {
    auto m = mtime_of(reap);
    same = !m || (m->tv_sec == seen_mtime.tv_sec && m->tv_nsec == seen_mtime.tv_nsec);
  }
  if (same) {
    std::fprintf(stderr, "claims: stole stale mutex %s (age %llus)\n", dir.c_str(),
                 static_cast<unsigned long long>(age));
    std::error_code ec;
    // A plain remove succeeds only on an empty directory; with an owner file inside, remove_all
    // does the work.
    if (!fs::remove(reap, ec)) {
      ec.clear();
      fs::remove_all(reap, ec);
    }
    if (ec && ec != std::errc::no_such_file_or_directory)
      std::fprintf(stderr, "claims: could not remove reaped mutex %s: %s\n", reap.c_str(), ec.message().c_str());
    return Steal::Retry;
  }
  // The directory belongs to a newer holder, so it goes back under its old name and this caller
  // waits.
  if (::rename(reap.c_str(), dir.c_str()) != 0)
    std::fprintf(stderr, "claims: stole a live mutex at %s and could not restore it\n", dir.c_str());
  return Steal::Wait;
}

}  // namespace

// Returns the token that release_dir_mutex must be given, or nothing on timeout. The deadline is
// checked after an attempt, so a zero timeout still tries once.
std::optional<std::string> acquire_dir_mutex(const fs::path& dir, std::chrono::milliseconds timeout, bool allow_steal) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    bool wait = true;
    if (::mkdir(dir.c_str(), 0777) == 0) {
      std::string token = owner_token();
      std::ofstream(dir / "owner", std::ios::binary | std::ios::trunc) << token;
      return token;
    }
    if (errno == EEXIST && allow_steal) {
      auto m = mtime_of(dir);
      if (!m) {
        // The holder released between mkdir and lstat, so the next attempt need not pause.
        if (errno == ENOENT) wait = false;
      } else if (double age = age_secs(*m); age > kStaleSecs) {
        wait = steal_if_stale(dir, age, *m) == Steal::Wait;
      }
    }
    if (!wait) continue;
    // Other mkdir failures, such as a missing parent, also end here and are repeated until the
    // deadline.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPause);
  }
}

// The token is compared because the lock may have been stolen and taken anew since; removing it
// then would free another holder's lock.
void release_dir_mutex(const fs::path& dir, const std::string& token) {
  if (read_owner(dir) == token) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    return;
  }
  std::fprintf(stderr, "claims: release_dir_mutex %s no longer owned by %s; left intact\n", dir.c_str(), token.c_str());
}

}  // namespace jiv::claims
