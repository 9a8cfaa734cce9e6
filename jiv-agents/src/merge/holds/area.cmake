# Merge holds, as far as they are built: the indexes the hold commands and the
# dispatch-hold probe take of the backlog's node rows, and the disarm of a held
# PR's auto-merge; the hold operations of the authorized-merge door, which
# answer that they are not built.
jiv_area(
  DEPS backlog/ready base/json_text os/bounded_cmd
  LIBS nlohmann_json::nlohmann_json)
