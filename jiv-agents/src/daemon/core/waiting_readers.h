#pragma once
// The connections whose frame has not arrived yet. An idle connection costs
// only its descriptor and the bytes it has sent; how many may wait is bounded
// by closing the one that has waited longest, never by leaving new
// connections unaccepted, so a client whose frame is complete is served at
// once however many others sit idle.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace jiv::daemon {

/// The pending read or write of one connection, which its time limit or the
/// cap may cut off: cutting shuts the descriptor down (the pending operation
/// then ends), and only while the connection says it is still waiting.
struct IoLimit {
  std::mutex lock;
  bool reading = true;
  int fd = -1;

  /// The wait is over; a later cut leaves the descriptor alone.
  void end();
  /// Ends the pending operation if there still is one.
  void cut();
};

/// The waiting connections, oldest first.
class WaitingReaders {
 public:
  /// At most `cap` connections wait at once, holding at most `budget` bytes of
  /// unfinished frames between them.
  WaitingReaders(size_t cap, size_t budget) : cap_(cap), budget_(budget) {}

  /// Registers a waiting read; past the cap the oldest waiting read is cut off.
  /// The returned key removes it again.
  uint64_t add(std::shared_ptr<IoLimit> read);

  /// Records that a waiting read now holds `bytes` of its frame; past the
  /// budget the oldest other waiting reads are cut off until it holds again.
  void hold(uint64_t key, size_t bytes);

  /// Forgets a read that has ended.
  void remove(uint64_t key);

  /// Cuts off the oldest waiting read (when descriptors run out); false when none waits.
  bool cut_oldest();

  /// The number of reads waiting now.
  size_t size() const;

 private:
  struct Waiting {
    std::shared_ptr<IoLimit> read;
    size_t bytes = 0;
  };
  const size_t cap_;
  const size_t budget_;
  mutable std::mutex lock_;
  uint64_t next_ = 0;
  size_t held_ = 0;
  std::map<uint64_t, Waiting> waiting_;
};

}  // namespace jiv::daemon
