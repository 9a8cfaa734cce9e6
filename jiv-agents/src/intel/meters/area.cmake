# Behaviour meters over an agent's own transcript: the refusal rate of its
# recent tool calls, the refusal trend ring of the lead check-in, and the
# correction meter of its compaction windows.
jiv_area(
  DEPS base/json_text base/regex base/text checkin/records evidence/provenance lead/hygiene os/atomic_file os/safe_read spawn/gate
  LIBS nlohmann_json::nlohmann_json
  # A Codex tool output's text, as the session readers take it.
  DEPS session/truth)
