#pragma once
// The row the attention arm journals once an answer has reached the asking
// side: which item, by which rung of delivery, and how it ended.

#include <optional>
#include <string>

#include "base/json_text/json_text.h"

namespace jiv::attention_delivery {

struct Delivery {
  std::string item_id;
  std::optional<std::string> rung;     ///< under `data` only
  std::optional<std::string> outcome;  ///< under `data` only
  std::string ts;                      ///< the top-level `ts`; empty when it is not a string
};

/// The delivery a journal row records: a row of type "attention_delivery" whose
/// `item_id` is a string under `data`, or at the top level when `data` lacks it.
/// Nothing for any other row.
std::optional<Delivery> read_row(const json_text::Json& row);

}  // namespace jiv::attention_delivery
