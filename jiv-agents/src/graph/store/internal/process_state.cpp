/*
 * Each accessor returns a reference to a function-local object built on first use, so
 * initialisation order across source files does not matter. Plain statics serve the whole process;
 * thread_local ones give each thread its own instance, which needs no lock.
 */
#include "graph/store/internal/process_state.h"

namespace jiv::graph_store::internal {

store_conn::KeptConns& kept_writer() {
  static store_conn::KeptConns kept(store_conn::Proof::SameFile, 1);  // closed at exit, as the last write's close
  return kept;
}

ExportCopy& export_copy() {
  // The first call records the pid, so a child forked later finds it differs from its own.
  static ExportCopy copy;
  return copy;
}

SpareRows& spare_rows() {
  static auto* s = new SpareRows();  // never destroyed: outcomes may go out of scope during exit
  return *s;
}

ClaimsSeen& claims_seen() {
  static ClaimsSeen seen;
  return seen;
}

std::vector<ResolvedDir>& resolved_dirs() {
  thread_local std::vector<ResolvedDir> dirs;
  return dirs;
}

WriteGates& write_gates() {
  static WriteGates gates;
  return gates;
}

std::uint64_t& connections_opened() {
  thread_local std::uint64_t n = 0;
  return n;
}

std::chrono::nanoseconds& last_lock_hold() {
  thread_local std::chrono::nanoseconds d{0};
  return d;
}

bool& last_mutation_narrowed() {
  thread_local bool narrowed = false;
  return narrowed;
}

std::chrono::nanoseconds& last_write_hold() {
  thread_local std::chrono::nanoseconds d{0};
  return d;
}

std::string& child_list_text() {
  // Text and capacity survive between calls, so old contents must be cleared or overwritten.
  thread_local std::string text;
  return text;
}

}  // namespace jiv::graph_store::internal
