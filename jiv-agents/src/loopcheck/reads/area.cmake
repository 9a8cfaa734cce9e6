# The stop hook's outside reads: the fire's read budget, bounded runs of gh, git
# and the system's own verbs, and the PR and git facts the decision reads.
jiv_area(
  DEPS base/result base/text config/agents_config home/paths os/bounded_spawn os/env os/safe_read
  # The journal's stored events, read by the review passes below the engine.
  DEPS journal/event_store
  LIBS nlohmann_json::nlohmann_json)
