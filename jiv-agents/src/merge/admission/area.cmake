# What recording a decision does to the merge of a pull request: an operator's
# hold switches off the auto-merge armed on it; and whether a pull request comes
# from outside the repository's own people.
jiv_area(
  DEPS base/json_text base/text os/bounded_cmd
  LIBS nlohmann_json::nlohmann_json)
