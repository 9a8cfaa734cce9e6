#include "daemon/lanes/row_writes.h"
#include "store/store_conn/store_conn.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "daemon/context/registry_access.h"

namespace jiv::lanes::row_writes {

namespace fs = std::filesystem;

namespace {

// A writer that finds nothing to do for this long ends; the next write starts another.
constexpr auto kIdleEnd = std::chrono::seconds(30);
// The process exit waits this long for writes still queued or running.
constexpr auto kExitWait = std::chrono::seconds(5);

struct Lane {
  std::deque<Write> queued;
  bool writer = false;  // a writer thread serves this registry
};

struct Writers {
  std::mutex mu;
  std::condition_variable work;  // a write was queued
  std::condition_variable idle;  // `pending` fell to zero
  std::map<fs::path, Lane> lanes;
  int pending = 0;  // queued or being made
};

// Never destroyed: the exit handler and writers still ending read it.
Writers& writers() {
  static Writers* w = new Writers;
  return *w;
}

// The writes one transaction made, each followed by its outcome.
void follow(std::vector<Write>& batch, const std::vector<bool>& committed) {
  for (size_t i = 0; i < batch.size(); ++i)
    if (batch[i].after) batch[i].after(committed[i]);
}

// Makes `batch` in one transaction. When a change throws, that write fails and
// the others are made again in a transaction of their own.
void make(const fs::path& registry, std::vector<Write>& batch) {
  std::vector<bool> committed(batch.size(), false);
  std::vector<bool> threw(batch.size(), false);
  for (;;) {
    size_t thrower = batch.size();
    auto tx = daemon::update_registry_offloaded(registry, [&](state::Registry& reg) {
      for (size_t i = 0; i < batch.size(); ++i) {
        if (threw[i] || !batch[i].change) continue;
        thrower = i;
        batch[i].change(reg);
      }
      thrower = batch.size();
    });
    if (tx) {
      for (size_t i = 0; i < batch.size(); ++i) committed[i] = !threw[i];
      break;
    }
    if (thrower == batch.size()) break;  // the store refused them all alike
    threw[thrower] = true;
  }
  // The next ask reads the registry this transaction changed: it is read back
  // here, behind the turn, so the ask finds it cached instead of loading it.
  bool any = false;
  for (bool c : committed) any = any || c;
  if (any) (void)daemon::load_registry_cached(registry);
  follow(batch, committed);
}

void serve(fs::path registry) {
  // The writer commits every trailing row of its registry: one connection for
  // its life, not an open (WAL creation, schema read, checkpoint) per batch.
  store_conn::KeepOpen keep;
  auto& w = writers();
  std::unique_lock<std::mutex> lock(w.mu);
  Lane& lane = w.lanes[registry];  // a map keeps its nodes where they are
  for (;;) {
    if (!w.work.wait_for(lock, kIdleEnd, [&] { return !lane.queued.empty(); })) {
      lane.writer = false;
      return;
    }
    std::vector<Write> batch(std::make_move_iterator(lane.queued.begin()), std::make_move_iterator(lane.queued.end()));
    lane.queued.clear();
    lock.unlock();
    make(registry, batch);
    const int made = static_cast<int>(batch.size());
    batch.clear();  // what the writes hold goes before they count as done
    lock.lock();
    w.pending -= made;
    if (w.pending == 0) w.idle.notify_all();
  }
}

}  // namespace

void enqueue(const fs::path& registry, Write write) {
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit([] { (void)drain(kExitWait); }); });
  auto& w = writers();
  std::lock_guard<std::mutex> lock(w.mu);
  Lane& lane = w.lanes[registry];
  lane.queued.push_back(std::move(write));
  ++w.pending;
  if (lane.writer) {
    w.work.notify_all();
    return;
  }
  try {
    std::thread(serve, registry).detach();
    lane.writer = true;
  } catch (const std::system_error&) {
    // No writer, no write: these rows only trail their turns, and the next turn writes them again.
    w.pending -= static_cast<int>(lane.queued.size());
    lane.queued.clear();
    if (w.pending == 0) w.idle.notify_all();
  }
}

bool drain(std::chrono::milliseconds limit) {
  auto& w = writers();
  std::unique_lock<std::mutex> lock(w.mu);
  return w.idle.wait_for(lock, limit, [&] { return w.pending == 0; });
}

}  // namespace jiv::lanes::row_writes
