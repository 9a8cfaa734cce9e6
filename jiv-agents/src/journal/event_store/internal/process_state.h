#pragma once
// Process-wide state of the event store, all in one place: the route root
// worked out once, the schema's event types decoded as they are first checked,
// the hooks and clock tests set, and each thread's held envelopes. Everything
// else reads the stores afresh.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "journal/event_store/validate.h"

namespace jiv::event_store::internal {

/// The state root the journals route to, worked out once with the variable
/// values it came from (a later call with other values works it out again
/// without replacing it): every append asks for it.
struct RouteRoot {
  std::once_flag once;
  std::optional<std::string> agents_home, home;
  std::filesystem::path root;
};
RouteRoot& route_root();

/// The embedded schema read in parts: everything but the event types once, and
/// one type's rules the first time an envelope of that type is checked, so a
/// program that journals a few types decodes a few hundred bytes of it.
struct PartSchema {
  std::once_flag once;
  validate::EventsSchema head;  ///< event_types left empty
  std::mutex mu;
  std::unordered_map<std::string, validate::TypeSpec> decoded;  ///< node-based: references stay valid
};
PartSchema& part_schema();

/// What an append does between two tries on a busy store; empty sleeps (tests count the tries).
std::function<void(std::chrono::milliseconds)>& append_retry_pause();

/// Run by the journal text reader between its row read and its tail read; empty
/// for none (tests land a write there).
std::function<void()>& journal_text_hook();

/// This thread's held envelopes (journal, line) in the order handed over, and
/// how many AppendBatch scopes are open on it.
struct HeldLines {
  int depth = 0;
  std::vector<std::pair<std::filesystem::path, std::string>> lines;
};
HeldLines& held_lines();

/// The clock the retention roll-up times its passes by; empty for the steady clock (tests step their own).
std::function<std::chrono::steady_clock::time_point()>& rollup_clock();

}  // namespace jiv::event_store::internal
