#include "store/store_conn/internal/process_state.h"

#include <sqlite3.h>

#include <mutex>

namespace jiv::store_conn::internal {

namespace {

// SQLite counts every allocation under one process-wide mutex so that it can
// report memory use and enforce a soft heap limit; nothing here asks for either,
// and every statement of every store pays for the count. It has to be set
// before the library's first use, so it is set as the program loads.
[[maybe_unused]] const int kNoMemoryStatus = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

struct Inherited {
  std::mutex mu;
  std::vector<Conn> conns;
};

}  // namespace

FenceFacts& fence_facts() {
  static FenceFacts facts;
  return facts;
}

void leave_open(std::vector<Conn> conns) {
  static auto* kept = new Inherited;  // never destroyed: destroying would close them
  std::lock_guard<std::mutex> g(kept->mu);
  for (auto& c : conns) kept->conns.push_back(std::move(c));
}

KeepScope& keep_scope() {
  thread_local KeepScope scope;
  return scope;
}

}  // namespace jiv::store_conn::internal
