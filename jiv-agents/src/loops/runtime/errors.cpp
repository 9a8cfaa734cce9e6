#include "loops/runtime/errors.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/text/text.h"

namespace jiv::loop_runtime {

namespace {
const char* kind_name(LoopError::Kind k) {
  switch (k) {
    case LoopError::Kind::Io: return "Io";
    case LoopError::Kind::Journal: return "Journal";
    case LoopError::Kind::Queue: return "Queue";
    case LoopError::Kind::Dispatch: return "Dispatch";
    case LoopError::Kind::Config: return "Config";
  }
  return "Io";
}
}  // namespace

std::string LoopError::message() const {
  switch (kind) {
    case Kind::Io: return "I/O error: " + text;
    case Kind::Journal: return "journal write failure (project): " + text;
    case Kind::Queue: return "queue error: " + text;
    case Kind::Dispatch: return "dispatch error: " + text;
    case Kind::Config: return "configuration error: " + text;
  }
  return text;
}

std::string LoopError::debug() const { return fmt::format("{}({:?})", kind_name(kind), text); }

Result<LoopBudget, LoopError> LoopBudget::make(std::uint64_t count) {
  if (count == 0) return Err(LoopError::config("max_iterations must be > 0"));
  return LoopBudget{count};
}

nlohmann::ordered_json Cancelled::event_data(std::uint64_t iterations_used, std::uint64_t units_closed) const {
  nlohmann::ordered_json d;
  d["reason"] = "Interrupted";
  d["iterations_used"] = iterations_used;
  d["units_closed"] = units_closed;
  d["cancel_cause"] = cause;
  if (path) d["cancel_path"] = text::utf8_lossy(path->string());
  if (age_seconds) d["cancel_age_seconds"] = *age_seconds;
  if (author) d["cancel_author"] = *author;
  if (reason) d["cancel_reason"] = *reason;
  return d;
}

std::string age_text(std::uint64_t s) {
  if (s >= 86400) return fmt::format("{}d {}h", s / 86400, (s % 86400) / 3600);
  if (s >= 3600) return fmt::format("{}h {}m", s / 3600, (s % 3600) / 60);
  if (s >= 60) return fmt::format("{}m {}s", s / 60, s % 60);
  return fmt::format("{}s", s);
}

std::string Cancelled::refusal_message() const {
  std::string suffix;
  if (author) suffix += "\n  author: " + *author;
  if (reason) suffix += "\n  reason: " + *reason;
  if (!path) return fmt::format("jiv-agents loop run: refusing to walk - interrupted by {}.", cause);
  std::string out = "jiv-agents loop run: refusing to walk - a cancel signal is set.\n";
  out += "  file:  " + path->string() + suffix + "\n";
  out += "  age:   " + (age_seconds ? age_text(*age_seconds) : std::string("unavailable")) + "\n";
  out += "  clear: " + clear_hint;
  if (age_seconds && *age_seconds >= 86400)
    out += "\n  stale: this cancel signal is older than 24h; it may be debris rather than fresh intent.";
  return out;
}

}  // namespace jiv::loop_runtime
