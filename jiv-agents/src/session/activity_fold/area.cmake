# The transcript activity fold: every Claude Code and Codex transcript of the
# machine folded, through a cursor per file and a per-run byte budget, into one
# cache of per-hour activity and build/test runs and the operator's complaints
# about slowness.
jiv_area(
  DEPS base/digest base/json_text base/regex base/result base/text base/time_text evidence/provenance evidence/sources os/atomic_file os/file_lock os/safe_read session/bash_census
  LIBS nlohmann_json::nlohmann_json fmt::fmt)
