# The GitHub facts cache: rows of facts read from GitHub that do not change
# once true (a merged pull request), kept per repository and pull request. Its
# root is not configured yet, so every fact is read live.
jiv_area(
  DEPS base/json_text base/text os/atomic_file os/safe_read
  LIBS nlohmann_json::nlohmann_json)
