#include "mux/server/pane_wait.h"

namespace jiv::mux_server {

WaitReceiver::WaitReceiver(std::shared_ptr<wait_feed::Shared> shared) : shared_(std::move(shared)) {
  std::lock_guard lock(shared_->mu);
  ++shared_->receivers;
  seen_ = shared_->version;
}

WaitReceiver::~WaitReceiver() {
  std::lock_guard lock(shared_->mu);
  --shared_->receivers;
}

WaitReceiver::Wake WaitReceiver::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(shared_->mu);
  const bool woke = shared_->cv.wait_until(lock, deadline, [&] { return shared_->version != seen_ || shared_->closed; });
  if (!woke) return Wake::timeout;
  // A value published before the close is still read first.
  return shared_->version != seen_ ? Wake::changed : Wake::closed;
}

WaitTick WaitReceiver::take() {
  std::lock_guard lock(shared_->mu);
  seen_ = shared_->version;
  return shared_->value;
}

WaitSender::WaitSender() : shared_(std::make_shared<wait_feed::Shared>()) {}

WaitSender::~WaitSender() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->closed = true;
  }
  shared_->cv.notify_all();
}

std::unique_ptr<WaitReceiver> WaitSender::subscribe() const { return std::make_unique<WaitReceiver>(shared_); }

size_t WaitSender::receiver_count() const {
  std::lock_guard lock(shared_->mu);
  return shared_->receivers;
}

void WaitSender::publish(const std::function<void(WaitTick&)>& change) {
  {
    std::lock_guard lock(shared_->mu);
    change(shared_->value);
    ++shared_->version;
  }
  shared_->cv.notify_all();
}

}  // namespace jiv::mux_server
