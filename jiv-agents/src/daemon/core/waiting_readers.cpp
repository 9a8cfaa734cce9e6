#include "daemon/core/waiting_readers.h"

#include <sys/socket.h>

#include <utility>

namespace jiv::daemon {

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
    waiting_.emplace(key, std::move(read));
    if (waiting_.size() > cap_) {
      oldest = std::move(waiting_.begin()->second);
      waiting_.erase(waiting_.begin());
    }
  }
  if (oldest) oldest->cut();
  return key;
}

void WaitingReaders::remove(uint64_t key) {
  std::lock_guard<std::mutex> g(lock_);
  waiting_.erase(key);
}

bool WaitingReaders::cut_oldest() {
  std::shared_ptr<IoLimit> oldest;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (waiting_.empty()) return false;
    oldest = std::move(waiting_.begin()->second);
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
