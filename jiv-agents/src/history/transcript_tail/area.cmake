# The transcript tail reader: the opening line of an agent's latest reply and how
# full its context is, read from the last 64 KiB of the harness's own transcript
# (Claude Code or Codex), with the locator that finds a session's transcript.
jiv_area(
  DEPS base/json_text base/text mux/rows os/env
  LIBS nlohmann_json::nlohmann_json)
