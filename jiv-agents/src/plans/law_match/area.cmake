# The live laws a question meets at intake: the exact tier (a law on the asked
# subject or node, or a subject whose words the question spells out), the
# nearby tier with its refusal text and the near-miss subjects; the project a
# directory belongs to through the settings files' work map, the rows in its
# scope and the project's events journal; the worker's law lane over them.
jiv_area(
  DEPS base/result base/text
  # The project's events journal.
  DEPS home/paths os/env
  # A decision's id, the root its reads run in, its time stamp and the store of them.
  DEPS os/bounded_cmd os/entropy plans/decision_index
  # The settings files that name projects, in TOML or YAML.
  DEPS config/agents_config graph/model os/safe_read
  # The retraction: who retracts, and the three stores it is written to.
  DEPS base/json_text graph/api graph/store journal/event_store registry/identity registry/self
  # The tests run a retraction on a pseudo-terminal.
  DEPS os/pty_child
  # The law lane's graduation patterns.
  DEPS base/regex
  # The record door: the evidence reads of a ruling made without operator authority.
  DEPS gates/ruling_evidence
  # Law staging: the edit-seen cursor, the prompt's node and the path globs.
  DEPS base/shell_quote mail/announce_read pr_watch/canonical_check
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
