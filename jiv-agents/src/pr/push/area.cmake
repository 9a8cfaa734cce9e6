# Pull-request authoring: so far the paginated `gh api` read other parts list a
# repository's pull requests with, each run bounded.
jiv_area(
  DEPS base/json_text base/result base/text os/bounded_cmd
  LIBS nlohmann_json::nlohmann_json)
