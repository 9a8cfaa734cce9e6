#pragma once
// The `machine-mail-send` verb: mail sent for the events-push or note-pointer
// arm through the front end's `agents mail send`, within a time budget, with a
// successful note-pointer send shortened to a one-line receipt.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"

namespace jiv::machine_mail {

enum class Arm { events_push, note_pointer };

struct Request {
  std::string to;
  std::string body;
  Arm arm = Arm::events_push;
  uint64_t timeout_secs = 30;
};

/// The verb's words, or the message of the first argument error.
Result<Request, std::string> parse_args(const std::vector<std::string>& words);

/// The calling agent's own session id, when its self identity resolves.
std::optional<std::string> current_session_id();

/// The words of the send after the program name.
std::vector<std::string> mail_argv(Arm arm, const std::optional<std::string>& session_id, const std::string& to,
                                   const std::string& body);

/// The one-line receipt of a successful note-pointer send's output.
std::string note_pointer_receipt(std::string_view out);

/// The verb; the exit code.
int run(const std::vector<std::string>& words);

}  // namespace jiv::machine_mail
