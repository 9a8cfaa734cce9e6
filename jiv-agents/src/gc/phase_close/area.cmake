# The planned ends of finished ship sessions: a node whose pull request merged
# or closed ends its open ship session at the merge commit's committer time or
# the pull request's close time; the merged nodes of a merge clean-up request
# end theirs at the merge time.
jiv_area(
  DEPS base/json_text base/text base/time_text graph/api graph/store home/paths home/state_layout loopcheck/reads registry/row
  # A retired session's open planning and review entries end at its transcript's last write.
  DEPS drivers/claude
  LIBS nlohmann_json::nlohmann_json)
