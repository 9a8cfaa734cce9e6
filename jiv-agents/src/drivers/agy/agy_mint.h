#pragma once
// One bounded agy print-mode turn that reads the conversation id agy mints and
// stops agy as soon as the id has arrived.

#include "base/json_text/json_text.h"

namespace jiv::agy_mint {

/// Runs the minting turn for the payload (cwd, model, effort, permission_mode, yolo,
/// timeout_s); {"conversation_id": id} or {"refused": text}, never anything else.
json_text::Json run(const json_text::Json& payload);

}  // namespace jiv::agy_mint
