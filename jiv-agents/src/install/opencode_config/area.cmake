# OpenCode's plugin arrays as the system's plugin meets them: the configuration
# files that apply to a project, the entries that get in the way, their removal
# from the global files (backup, rename, undo line), and the outside plugin's
# model choices mapped onto the system's agents.
jiv_area(
  DEPS base/json_text base/shell_quote base/text base/time_text os/atomic_file os/env
  DEPS base/testkit
  LIBS nlohmann_json::nlohmann_json)
