# The transcript sources: the sessions each harness recorded on this machine,
# listed newest first and read alike (their text, user-side turns and tool
# calls), so the folds over transcripts walk every harness through one interface.
jiv_area(
  DEPS base/json_text base/text drivers/claude drivers/codex drivers/jivane drivers/opencode evidence/provenance os/safe_read session/truth
  LIBS nlohmann_json::nlohmann_json)
