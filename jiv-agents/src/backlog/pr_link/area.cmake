# The repository of a working directory (through git, then gh) and the URL of a
# pull request there, and the shipping stamp an update leaves on a node when it
# links the node's pull request.
jiv_area(
  DEPS backlog/pr_url base/json_text base/result base/text base/time_text graph/keeper graph/store home/paths
       os/bounded_cmd os/env registry/identity registry/self
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
