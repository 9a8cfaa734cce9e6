# The activity feed: the feed row and its JSON form, the areas of the row kinds,
# the one-pass and whole-tree readers of a journal line,
# the order key and the cursor; the projection of the questions journal, the
# work graph, the removals and the event journals into rows, with the team rows,
# the harness backfill and the row owners; and the `feed` verb that reads the
# sources, filters and pages the rows and prints them.
jiv_area(
  DEPS base/json_text base/text base/time_text base/std_streams home/paths home/state_layout journal/event_store graph/db graph/store gc/removals teams/names teams/territory client/verbs os/env
  # The tests seed a live team in a registry.
  DEPS registry/state
  LIBS nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
