#include "journal/event_store/internal/process_state.h"

namespace jiv::event_store::internal {

// Each is never destroyed: threads may still append while statics are torn down.

RouteRoot& route_root() {
  static auto* r = new RouteRoot;
  return *r;
}

PartSchema& part_schema() {
  static auto* p = new PartSchema;
  return *p;
}

std::function<void(std::chrono::milliseconds)>& append_retry_pause() {
  static auto* pause = new std::function<void(std::chrono::milliseconds)>;
  return *pause;
}

HeldLines& held_lines() {
  // Per thread: a batch holds only what its own thread journals.
  thread_local HeldLines held;
  return held;
}

std::function<void()>& journal_text_hook() {
  static auto* hook = new std::function<void()>;
  return *hook;
}

std::function<std::chrono::steady_clock::time_point()>& rollup_clock() {
  static auto* clock = new std::function<std::chrono::steady_clock::time_point()>;
  return *clock;
}

}  // namespace jiv::event_store::internal
