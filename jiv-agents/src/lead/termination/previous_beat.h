#pragma once
// The newest lead check-in beat on record: a holder's own beat, else the
// newest of the scope, over several journals.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result/result.h"

namespace jiv::lead_history {

/// A beat (the parsed `lead_checkin` envelope) and the live journal it was read from.
struct Beat {
  nlohmann::json event;
  std::filesystem::path source;
};

/// The newest well-formed beat: of `holder` (untrimmed, when not blank) in any
/// journal, else of `scope` (any scope when none); with `loop_only`, beats of
/// the source "loop" alone. Of two journals' beats the greater `ts` text wins,
/// the earlier journal on a tie. A journal that cannot be read is the error.
Result<std::optional<Beat>, std::string> previous_beat_with_source(const std::vector<std::filesystem::path>& journals,
                                                                   const std::optional<std::string>& scope,
                                                                   const std::optional<std::string>& holder,
                                                                   bool loop_only);

}  // namespace jiv::lead_history
