#pragma once
// `jiv-agents mail-inject`: one message from stdin typed into a live agent
// session as its next user turn. The lane follows `--harness`; the payload is
// checked, the session must be quiet, the landing is proven from the session's
// transcript, a raw payload is journaled, and one JSON line says what happened.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "base/result/result.h"
#include "mail/inject/landing.h"
#include "mail/inject/target.h"

namespace jiv::mail_inject {

/// The parsed arguments, in flag order.
struct MailInjectArgs {
  std::string session;
  std::optional<std::string> sender;
  std::optional<std::string> origin;
  std::optional<std::string> harness;
  std::optional<std::string> ack_verb_risk;
  std::optional<std::string> pane;
  std::optional<std::string> seed;
  std::uint64_t interval_ms = 250;
  std::uint64_t enter_delay_ms = 0;
  std::uint32_t attempts = 40;
  bool self_send = false;
  bool probe = false;
  bool lane_heal = false;
  bool no_rebind = false;
  Lane lane = Lane::Claude;
};

/// The arguments, or the usage message (the runner exits 2 with it).
std::variant<MailInjectArgs, std::string> parse_args(std::span<const std::string> words);

/// `{"injectable":…,"reason":…}` and `{"delivered":…,"reason":…}`, compact.
std::string probe_json(bool injectable, const std::string& reason);
std::string outcome_json(bool delivered, const std::string& reason);
/// Prints the outcome line; 0 when delivered, else 1.
int emit(bool delivered, const std::string& reason);

/// What the runner leans on besides the files it reads.
struct VerbServices {
  QuietServices quiet = QuietServices::standard();
  std::function<void(std::chrono::milliseconds)> sleep;  ///< the transports' sleep; blocking when unset
  std::function<Result<std::string, std::string>()> read_stdin;  ///< all of stdin as UTF-8; fd 0 when unset
  std::chrono::seconds opencode_limit{600};  ///< how long the OpenCode lane waits for the steered message
};

/// The verb over the words after its name; the exit code.
int run_mail_inject(std::span<const std::string> words);
int run_mail_inject_with(std::span<const std::string> words, const VerbServices& services);

}  // namespace jiv::mail_inject
