#pragma once
// The posture of a keeper-held launch and the agy command line that mints a
// conversation: agy picks a conversation's id itself, on its first print-mode
// turn, so a keeper lane mints one before the keeper can rejoin it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"

namespace jiv::agy_launch {

/// Why a posture cannot be given; the text is shown as it stands.
struct Refusal {
  std::string text;
  std::string message() const { return text; }
};

/// The permission posture of one keeper-held launch.
struct Posture {
  std::vector<std::string> tokens;  ///< command-line tokens that give the posture
  std::string effective;            ///< the mode in force, "bypass" or "default"
  std::string source;               ///< "permission_mode", "yolo" or "lane-default"
  std::string note;                 ///< a remark for the operator; empty when none
};

/// The posture of `harness` on `lane` for a permission mode (trimmed; blank is none) and yolo.
Result<Posture, Refusal> keeper_posture(std::string_view harness, std::string_view lane,
                                        std::optional<std::string_view> permission_mode, bool yolo);

/// The agy print-mode command line that mints a conversation on the thread lane.
Result<std::vector<std::string>, Refusal> agy_mint_argv(std::optional<std::string_view> model,
                                                        std::optional<std::string_view> effort,
                                                        std::optional<std::string_view> permission_mode, bool yolo);

}  // namespace jiv::agy_launch
