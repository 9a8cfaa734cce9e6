# The GitHub facts cache: small stamped rows of facts read from GitHub, kept per
# repository (and pull request) and kind under the state root, and its verb.
jiv_area(
  DEPS base/json_text base/text config/agents_config os/atomic_file os/env os/safe_read
  LIBS nlohmann_json::nlohmann_json)
