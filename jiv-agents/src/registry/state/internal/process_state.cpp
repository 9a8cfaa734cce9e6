/*
 * Holds the state behind accessor functions, each returning a reference to an object local to the
 * function and made on first use. Plain statics are shared by all threads and need a lock or an
 * atomic, while thread_local ones belong to the calling thread and need neither.
 */
#include "registry/state/internal/process_state.h"

namespace jiv::state::internal {

std::mutex& row_memo_lock() {
  static std::mutex m;
  return m;
}

std::unordered_map<std::string_view, std::shared_ptr<registry_store::RowMemo>>& row_memos() {
  static std::unordered_map<std::string_view, std::shared_ptr<registry_store::RowMemo>> memos;
  return memos;
}

std::vector<std::shared_ptr<registry_store::RowMemo>>& last_rows() {
  // A reference obtained here must not be handed to another thread, since it ends with the thread
  // that asked.
  thread_local std::vector<std::shared_ptr<registry_store::RowMemo>> rows;
  return rows;
}

LastHeadText& last_head_text() {
  static LastHeadText t;
  return t;
}

LastMetaForm& last_meta_form() {
  static LastMetaForm f;
  return f;
}

NewestSnapshots& newest_snapshots() {
  static NewestSnapshots n;
  return n;
}

// Each is made on first use: a thread-local object sits in every thread's
// stack, and most threads (a terminal's reader among them) never use these.

LiveSessions& live_sessions() {
  thread_local std::unique_ptr<LiveSessions> l;
  if (!l) l = std::make_unique<LiveSessions>();
  return *l;
}

store_conn::KeptConns& kept_conn() {
  thread_local std::unique_ptr<store_conn::KeptConns> kept;
  if (!kept) kept = std::make_unique<store_conn::KeptConns>(store_conn::Proof::Untouched, 1);
  return *kept;
}

std::atomic<uint32_t>& last_announced_schema() {
  // Starting at 0 makes the first newer version count as a change, because finish_decoded refuses
  // version 0 before it looks here.
  static std::atomic<uint32_t> v{0};
  return v;
}

std::atomic<bool>& reset_announced() {
  static std::atomic<bool> v{false};
  return v;
}

std::optional<std::string>& reset_note() {
  thread_local std::optional<std::string> note;
  return note;
}

}  // namespace jiv::state::internal
