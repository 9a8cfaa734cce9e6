# The `pr-watch` verb: the watcher's status report, the refresh of its agent
# and its installation.
jiv_area(
  DEPS base/text os/atomic_file pr_watch/install pr_watch/refresh pr_watch/render pr_watch/status
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
