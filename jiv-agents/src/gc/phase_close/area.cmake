# The planned ends of finished ship sessions: a node whose pull request merged
# or closed ends its open ship session at the merge commit's committer time or
# the pull request's close time.
jiv_area(
  DEPS base/json_text base/time_text graph/api os/bounded_cmd
  LIBS nlohmann_json::nlohmann_json)
