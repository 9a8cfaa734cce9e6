#pragma once
// What one zcode turn printed: stream-json lines carrying the session id and a
// final "result" line with the answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.h"

namespace jiv::zcode {

/// A successful turn.
struct ZcodeTurn {
  std::string session_id;
  std::optional<std::string> reply;
};

/// "sess_" and a UUID in its 8-4-4-4-12 form: 41 bytes, dashes at 13, 18, 23 and 28.
bool is_session_id(std::string_view s);

/// The turn's session id and reply, or the failure message.
Result<ZcodeTurn, std::string> parse_turn_output(bool success, std::optional<std::int32_t> exit_code,
                                                 std::string_view out, std::string_view err);

}  // namespace jiv::zcode
