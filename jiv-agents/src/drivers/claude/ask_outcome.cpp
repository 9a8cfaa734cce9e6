#include "drivers/claude/ask_outcome.h"

#include <fmt/format.h>

#include "base/text/text.h"
#include "drivers/claude/launch_text.h"

namespace jiv::claude_ask {

AskOutcome AskOutcome::reply(std::string_view text) { return {std::string(text) + "\n", "", 0}; }

AskOutcome AskOutcome::err(std::string_view text, std::int32_t code) { return {"", std::string(text) + "\n", code}; }

std::string_view reason_word(UnreachableReason r) {
  switch (r) {
    case UnreachableReason::SocketNull:
      return "socket-null";
    case UnreachableReason::NotFound:
      return "not-found";
    case UnreachableReason::LivenessFailed:
      return "liveness-failed";
    case UnreachableReason::RosterLiveInjectFailed:
      return "roster-live-inject-failed";
    case UnreachableReason::TruthLiveInjectFailed:
      break;
  }
  return "truth-live-inject-failed";
}

namespace {

struct Render {
  std::string operator()(const AskError::ShortIdParse& e) const {
    return fmt::format("unable to parse short-id from claude --bg output: first {} chars: {}", char_count(e.output),
                       py_repr(e.output));
  }
  std::string operator()(const AskError::BgExited& e) const {
    return fmt::format("claude --bg exited {}: {}", e.code, py_repr(e.output));
  }
  std::string operator()(const AskError::Unreachable& e) const {
    return fmt::format("agent short-id {} is not reachable (reason: {})", py_repr(e.short_id), reason_word(e.reason));
  }
  std::string operator()(const AskError::Socket& e) const { return e.text; }
  std::string operator()(const AskError::PollTimeout& e) const {
    std::string s = fmt::format("timed out waiting for reply after {:.1f}s", e.elapsed_secs);
    if (!e.short_id.empty()) s += fmt::format(" (short_id={})", e.short_id);
    return s;
  }
  std::string operator()(const AskError::StateRead& e) const { return e.text; }
  std::string operator()(const AskError::Refused& e) const { return e.text; }
};

}  // namespace

std::string AskError::message() const { return std::visit(Render{}, v); }

}  // namespace jiv::claude_ask
