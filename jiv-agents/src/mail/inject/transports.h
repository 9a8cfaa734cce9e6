#pragma once
// Typing a message into a live session the way an operator would: the text, a
// pause, Enter; then the landing loop looks for the text's first line in the
// session's transcript, presses Enter once more halfway, and when the text
// never lands either leaves it in the composer (the operator is typing) or
// erases it. One delivery at a time per target session.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mail/inject/landing.h"

namespace jiv::mail_inject {

/// The text as typed: trailing line ends dropped, CRLF and CR made LF, a tab a
/// space, other control characters dropped. Line feeds stay soft line breaks.
std::string one_line(std::string_view text);
/// The first line of `one_line`: what the landing check looks for.
std::string typed_marker(std::string_view text);
/// DEL bytes, two more than `one_line` of the body has characters.
std::string erase_bytes(std::string_view body);

/// The submit delay of the lanes with their own harness (Claude, Codex, OpenCode).
std::uint64_t default_enter_delay_ms(Lane lane);
/// The submit delay of a named harness; a name without a row uses Claude's.
std::uint64_t enter_delay_for_harness(const std::string& name);

/// What the landing loop leans on.
struct LandingIo {
  std::function<bool()> land;
  std::function<void(std::string_view bytes)> write;
  std::function<void(std::chrono::milliseconds)> sleep;
  /// When set, takes the place of `sleep`: waits out the interval, looking again
  /// whenever the transcript changes, and answers true as soon as the text landed.
  /// The polls keep their count and their schedule; only a landing ends them early.
  std::function<bool(std::chrono::milliseconds)> sleep_until_landed;
  /// True when the operator typed into the session lately or after `sent_ms`.
  std::function<bool(std::int64_t sent_ms)> operator_typing;
  bool can_prove = true;  ///< false for a source that never proves a landing
};

// Between the landing loop's attempts the transcript's size is looked at every
// millisecond, so a delivery sees its text land as soon as it is written rather
// than at the next attempt. (An inotify watch would wake sooner, but closing
// one waits out a kernel grace period, often longer than the whole delivery.)
class TranscriptWatch {
 public:
  explicit TranscriptWatch(std::filesystem::path file) : file_(std::move(file)) {}

  /// Asks `land`, noting first the size it is about to read: a line written
  /// while it reads (or after) then still counts as a change for sleep_until.
  bool look(const std::function<bool()>& land);
  /// Waits out `d`, looking again through `land` after each change of size
  /// since the last look; true once it says yes.
  bool sleep_until(std::chrono::milliseconds d, const std::function<bool()>& land);

 private:
  static constexpr std::chrono::milliseconds kStep{1};
  std::optional<std::int64_t> size_now() const;
  std::filesystem::path file_;
  std::optional<std::int64_t> seen_;
};

/// Nothing once the text landed, else "left-in-composer" or "not-confirmed".
std::optional<std::string> landing_loop(std::uint32_t attempts, std::chrono::milliseconds interval,
                                        std::string_view body, std::int64_t sent_ms, const LandingIo& io);

/// How long a delivery waits for another delivery into the same session.
inline constexpr std::chrono::milliseconds kDeliveryLockWait{60000};
/// The word of a delivery that could not get its turn at the session in time.
inline constexpr std::string_view kDeliveryBusy = "delivery-busy";

/// Delivery timings and the clock the loop sleeps on.
struct DeliveryOptions {
  std::uint32_t attempts = 40;
  std::chrono::milliseconds interval{250};
  std::chrono::milliseconds enter_delay{0};
  std::function<void(std::chrono::milliseconds)> sleep;  ///< a blocking sleep when unset
  std::chrono::milliseconds lock_wait = kDeliveryLockWait;
};

/// Through the Claude supervisor's control socket: nothing on success, else a word.
std::optional<std::string> deliver_via_control_sock(const std::string& session, std::string_view body,
                                                    const DeliveryOptions& options);
std::optional<std::string> deliver_via_control_sock_in(const std::filesystem::path& daemon_dir,
                                                       const std::filesystem::path& projects_dir,
                                                       const std::string& session, std::string_view body,
                                                       const DeliveryOptions& options);

/// Through the pane keeper that hosts a keeper-lane session: input frames on its
/// socket, proven from the harness's own session store.
std::optional<std::string> deliver_via_keeper_socket(const std::string& session, std::string_view body,
                                                     const DeliveryOptions& options);
std::optional<std::string> deliver_via_keeper_socket_in(const std::filesystem::path& agents_home,
                                                        const pi::PiSessionStore* pi_source,
                                                        const std::filesystem::path& grok_sessions_dir,
                                                        const std::string& session, std::string_view body,
                                                        const DeliveryOptions& options);

/// Through `jiv mux pane send` into a mux pane ("server:pane-id"); the harness of
/// the session's registry row (else `harness`) names the confirmation source.
std::optional<std::string> deliver_via_pane(const std::string& session, const std::string& pane,
                                            const std::optional<std::string>& harness, std::string_view body,
                                            const DeliveryOptions& options);

/// The harness a pane delivery checks and confirms against: the registry row's, else the given one, else "claude".
std::string pane_harness(const std::string& session, const std::optional<std::string>& given);

/// `agent.ask`'s typed delivery: the control-socket transport with the ask's timings.
std::optional<std::string> ask_control_sock_delivery(const std::string& short_id, const std::string& text, int attempts,
                                                     std::chrono::milliseconds interval,
                                                     std::chrono::milliseconds enter_delay);

}  // namespace jiv::mail_inject
