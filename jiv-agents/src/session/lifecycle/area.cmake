# The session lifecycle: target-state manifests and the identity they record,
# the manifest fields the end of a session reads, the run log's state machine,
# the run outcome of a termination reason, and the small path, setting, git and
# repository readers the end of a session shares, and the hand-off notes
# directory and the dated names of a session's notes.
jiv_area(
  DEPS base/result base/text base/time_text evidence/scrape home/paths os/atomic_file os/bounded_cmd os/env os/file_lock os/safe_read registry/receipt
  LIBS PkgConfig::TOMLPP nlohmann_json::nlohmann_json
  # Where a session's transcript lies, in the Claude and Codex stores.
  DEPS drivers/claude drivers/codex os/fd registry/identity)
