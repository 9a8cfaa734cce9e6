# The PR watcher's installation: the install side's plist, the interactive
# install with its confirmation, bounce and record, the retirement of the
# legacy per-repository post-merge agents and the heal status line.
jiv_area(
  DEPS base/json_text base/text base/time_text config/agents_config home/paths journal/event_store os/atomic_file
  DEPS os/bounded_cmd os/env pr_watch/refresh pr_watch/status
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
