# Pull-request authoring: so far the paginated `gh api` read other parts list a
# repository's pull requests with, and the labelled bounded run of one outside
# read, each run bounded; one `gh api` call and the workflow runs check rows lead
# to (the check rows themselves are not read yet).
jiv_area(
  DEPS base/json_text base/result base/text loopcheck/reads os/bounded_cmd
  LIBS nlohmann_json::nlohmann_json)
