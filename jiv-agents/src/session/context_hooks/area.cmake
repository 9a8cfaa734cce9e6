# The context-hooks runner behind `context-run`: the plugin's groups of
# producers, their bounded runs, the harness-native measurement by the
# observer, the packet the harness delivers and the snapshot journaled of it,
# and the side modes that read a transcript's context use, do the effective
# window arithmetic and price a token count.
jiv_area(
  DEPS base/digest base/json_text base/result base/text base/time_text claims/store home/paths os/bounded_cmd os/env os/safe_read session/context_window session/lifecycle session/model_price teams/owner_ladder
  # The tests' Codex registry rows.
  DEPS registry/state
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
