# What the intel fold knows about one transcript: the session row with its mail
# facets and changed lines, its JSON form, and the timestamp reader and bus log
# place every intel reader shares.
jiv_area(
  DEPS base/json_text base/text base/time_text mail/control_drain session/truth
  LIBS nlohmann_json::nlohmann_json)
