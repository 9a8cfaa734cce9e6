#pragma once
// What a launch, ask or one-shot turn hands back (shaped like a finished child),
// why a background launch or an ask failed, and why an ask found no route.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace jiv::claude_ask {

/// What a verb prints and the code it exits with.
struct AskOutcome {
  std::string stdout_text;
  std::string stderr_text;
  std::int32_t exit_code = 0;

  /// The text and a newline on stdout, exit 0.
  static AskOutcome reply(std::string_view text);
  /// The text and a newline on stderr, with `code`.
  static AskOutcome err(std::string_view text, std::int32_t code);
  /// The same as `err`.
  static AskOutcome error(std::string_view text, std::int32_t code) { return err(text, code); }
};

/// Why an ask found no route to a worker, in order.
enum class UnreachableReason { SocketNull, NotFound, LivenessFailed, RosterLiveInjectFailed, TruthLiveInjectFailed };

/// The word messages and events carry for the reason.
std::string_view reason_word(UnreachableReason r);

/// Why an ask or a background launch failed.
struct AskError {
  struct ShortIdParse {
    std::string output;
  };
  struct BgExited {
    std::int32_t code = 0;
    std::string output;
  };
  struct Unreachable {
    UnreachableReason reason = UnreachableReason::NotFound;
    std::string short_id;
  };
  struct Socket {
    std::string text;
  };
  struct PollTimeout {
    double elapsed_secs = 0;
    std::string short_id;
  };
  struct StateRead {
    std::string text;
  };
  struct Refused {
    std::string text;
  };
  std::variant<ShortIdParse, BgExited, Unreachable, Socket, PollTimeout, StateRead, Refused> v;

  /// The display text.
  std::string message() const;
};

}  // namespace jiv::claude_ask
