/*
 * Keeps the connections still being read in arrival order and makes room by shutting down the
 * oldest. A read gets its key from add, reports its size through hold and leaves through remove,
 * while cut_oldest frees one on demand. An evicted entry and its bytes go under lock_, but its
 * socket is cut after lock_ is released, so the two locks are never nested here.
 */
#include "daemon/core/waiting_readers.h"

#include <sys/socket.h>

#include <utility>
#include <vector>

namespace jiv::daemon {

// Once this returns, cut leaves fd alone, so its number may be reused.
void IoLimit::end() {
  std::lock_guard<std::mutex> g(lock);
  reading = false;
}

void IoLimit::cut() {
  std::lock_guard<std::mutex> g(lock);
  if (reading) ::shutdown(fd, SHUT_RDWR);
}

uint64_t WaitingReaders::add(std::shared_ptr<IoLimit> read) {
  std::shared_ptr<IoLimit> oldest;
  uint64_t key;
  {
    std::lock_guard<std::mutex> g(lock_);
    key = next_++;
    waiting_.emplace(key, Waiting{std::move(read), 0});
    if (waiting_.size() > cap_) {
      oldest = std::move(waiting_.begin()->second.read);
      held_ -= waiting_.begin()->second.bytes;
      waiting_.erase(waiting_.begin());
    }
  }
  if (oldest) oldest->cut();
  return key;
}

void WaitingReaders::hold(uint64_t key, size_t bytes) {
  std::vector<std::shared_ptr<IoLimit>> cut;
  {
    std::lock_guard<std::mutex> g(lock_);
    auto at = waiting_.find(key);
    if (at == waiting_.end()) return;
    // The argument is the read's new total, not an increment: with 100 held, growing from 10 to 30
    // gives 120.
    held_ = held_ - at->second.bytes + bytes;
    at->second.bytes = bytes;
    // The read that grew is never the one cut: the older waiting reads make
    // room, oldest first, so a frame being sent now is not lost to stale ones.
    for (auto it = waiting_.begin(); held_ > budget_ && it != waiting_.end();) {
      if (it->first == key) {
        ++it;
        continue;
      }
      held_ -= it->second.bytes;
      cut.push_back(std::move(it->second.read));
      it = waiting_.erase(it);
    }
  }
  for (auto& r : cut) r->cut();
}

void WaitingReaders::remove(uint64_t key) {
  std::lock_guard<std::mutex> g(lock_);
  auto at = waiting_.find(key);
  // A read already cut has left the map, so its bytes are not subtracted twice.
  if (at == waiting_.end()) return;
  held_ -= at->second.bytes;
  waiting_.erase(at);
}

bool WaitingReaders::cut_oldest() {
  std::shared_ptr<IoLimit> oldest;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (waiting_.empty()) return false;
    oldest = std::move(waiting_.begin()->second.read);
    held_ -= waiting_.begin()->second.bytes;
    waiting_.erase(waiting_.begin());
  }
  oldest->cut();
  return true;
}

size_t WaitingReaders::size() const {
  std::lock_guard<std::mutex> g(lock_);
  return waiting_.size();
}

}  // namespace jiv::daemon
