# What a pull request's checks look like to the PR status readers: the check-run
# and rollup rows, the coverage filter, the steps a failed job never reached, the
# log and link patterns, and the ordering and selection rules of the composition.
jiv_area(
  DEPS base/json_text base/regex board/prs pr/check_supersession
  LIBS nlohmann_json::nlohmann_json)
