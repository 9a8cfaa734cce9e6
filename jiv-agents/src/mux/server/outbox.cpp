/*
 * Passes messages and screens from the callers that fill an Outbox to the one writer that empties
 * it through next(), and builds the wire form of Frame messages. One mutex guards the queue, the
 * pending screens and the flags; a filling call changes them under the lock, then notifies after
 * releasing it. FrameMessages has no lock and returns views into its own buffers, so it belongs to
 * a single writer.
 */
#include "mux/server/outbox.h"

#include <algorithm>
#include <charconv>

#include "mux/wire/frame.h"

namespace jiv::mux_server {

Outbox::Push Outbox::try_push(proto::ServerMsg msg) {
  std::unique_lock lock(mu_);
  if (closed_) return Push::closed;
  if (queue_.size() >= kClientQueue) return Push::full;
  queue_.push_back(std::move(msg));
  notify_locked(lock);
  return Push::queued;
}

void Outbox::put_frame(uint64_t pane, proto::Frame frame, std::vector<uint64_t> row_versions) {
  std::unique_lock lock(mu_);
  if (closed_) return;
  pending_.insert_or_assign(pane, Pending{std::move(frame), std::move(row_versions)});
  woken_ = true;
  notify_locked(lock);
}

void Outbox::refill_frames(std::map<uint64_t, proto::Frame> frames) {
  std::unique_lock lock(mu_);
  if (closed_) return;
  pending_.clear();
  for (auto& [pane, frame] : frames) pending_.emplace(pane, Pending{std::move(frame), {}});
  woken_ = true;
  notify_locked(lock);
}

void Outbox::wake() {
  std::unique_lock lock(mu_);
  woken_ = true;
  notify_locked(lock);
}

void Outbox::close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  notify_locked(lock);
}

// Clearing the queue as well as closing makes the following next() return stop, whereas after
// close() alone the queued messages still go out first.
void Outbox::abandon() {
  std::unique_lock lock(mu_);
  closed_ = abandoned_ = true;
  queue_.clear();
  pending_.clear();
  notify_locked(lock);
}

bool Outbox::abandoned() const {
  std::lock_guard lock(mu_);
  return abandoned_;
}

void Outbox::set_notify(std::function<void()> notify) {
  std::lock_guard lock(mu_);
  notify_ = std::move(notify);
}

std::size_t Outbox::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

// The callback is copied under the lock and run after its release, so it may call next() or
// another locking method without deadlock. Callers must not touch guarded state afterwards, as
// their lock is gone.
void Outbox::notify_locked(std::unique_lock<std::mutex>& lock) {
  auto notify = notify_;
  lock.unlock();
  if (notify) notify();
}

Outbox::Step Outbox::next() {
  std::lock_guard lock(mu_);
  Step step;
  if (!queue_.empty()) {
    step.msg = std::move(queue_.front());
    queue_.pop_front();
    if (step.msg.variant != proto::ServerVariant::Bye) {
      step.kind = Step::Kind::message;
      return step;
    }
    // The last screen of every pane reaches the client before the goodbye.
    step.kind = Step::Kind::bye;
    for (auto& [pane, p] : pending_) step.batch.emplace_back(pane, std::move(p.frame));
    pending_.clear();
    return step;
  }
  if (closed_) {
    step.kind = Step::Kind::stop;
    return step;
  }
  // woken_ starts a run of frames and draining_ carries it over later calls, one frame each, until
  // the map is found empty. With panes 1 and 2 pending, one wake gives frame 1, frame 2, then
  // wait.
  if (woken_ || draining_) {
    woken_ = false;
    if (!pending_.empty()) {
      draining_ = true;
      auto first = pending_.begin();
      step.kind = Step::Kind::frame;
      step.pane = first->first;
      step.frame = std::move(first->second.frame);
      step.row_versions = std::move(first->second.row_versions);
      pending_.erase(first);
      return step;
    }
    draining_ = false;
  }
  return step;
}

const std::vector<std::string_view>* FrameMessages::message(uint64_t pane, proto::Frame frame,
                                                             const std::vector<uint64_t>& row_versions) {
  ++calls_;
  auto kept = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.pane == pane; });
  if (kept == kept_.end()) {
    if (kept_.size() < kKeptPanes) {
      kept = kept_.emplace(kept_.end());
    } else {
      // The pane framed longest ago makes room; its next frame is written whole.
      kept = std::min_element(kept_.begin(), kept_.end(), [](const Kept& a, const Kept& b) { return a.used < b.used; });
      *kept = Kept{};
    }
    kept->pane = pane;
  }
  // calls_ grows with each call, so the smallest used marks the pane framed longest ago.
  kept->used = calls_;
  kept->text.write(std::move(frame), row_versions, pieces_);
  // The message's own fields around the frame, as the message writer writes them.
  static constexpr std::string_view kClose = "}}";
  // Four bytes are held open for the length, which is known only once the pieces are summed; the
  // length does not count them.
  head_.assign(4, '\0');
  head_ += "{\"Frame\":{\"pane_id\":";
  char digits[24];
  head_.append(digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, pane).ptr - digits));
  head_ += ",\"frame\":";
  std::size_t body = head_.size() - 4 + kClose.size();
  for (std::string_view p : pieces_) body += p.size();
  if (body > proto::kMaxBody) return nullptr;
  // The length goes out highest byte first: a body of 300 bytes gives 00 00 01 2c.
  for (int i = 0; i < 4; ++i) head_[static_cast<std::size_t>(i)] = static_cast<char>(body >> (24 - 8 * i));
  // The view is taken only now that head_ has its final size, since a later append could move its
  // buffer.
  pieces_.insert(pieces_.begin(), head_);
  pieces_.push_back(kClose);
  return &pieces_;
}

proto::ServerMsg server_msg(proto::ServerVariant variant, std::vector<proto::Value> fields) {
  return proto::ServerMsg{variant, std::move(fields)};
}

// The keyboard flags are sent as a whole value, not as a difference, so 0 clears them.
std::string mode_sync_bytes(const Modes& from, const Modes& to) {
  std::string out;
  if (from.cursor_keys != to.cursor_keys) out += to.cursor_keys ? "\x1b[?1h" : "\x1b[?1l";
  if (from.focus != to.focus) out += to.focus ? "\x1b[?1004h" : "\x1b[?1004l";
  if (from.bracketed_paste != to.bracketed_paste) out += to.bracketed_paste ? "\x1b[?2004h" : "\x1b[?2004l";
  if (from.keypad != to.keypad) out += to.keypad ? "\x1b=" : "\x1b>";
  if (from.keyboard_flags != to.keyboard_flags) out += "\x1b[=" + std::to_string(to.keyboard_flags) + ";1u";
  return out;
}

}  // namespace jiv::mux_server
