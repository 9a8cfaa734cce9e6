# The write gate: what a tool call writes (a pattern reading of its payload), and
# the three guards run on it in turn: state files and project configuration, the
# top level of the Claude configuration directory and of the state root, and
# files a generator or an installer overwrites.
jiv_area(
  DEPS base/json_text base/regex base/text base/time_text claims/store client/verbs home/paths home/state_layout hooks/core journal/event_store os/bounded_cmd os/env os/safe_read
  LIBS nlohmann_json::nlohmann_json yaml-cpp)
