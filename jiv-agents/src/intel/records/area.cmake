# What the intel fold knows about one transcript: the session row with its mail
# facets and changed lines, its JSON form, and the timestamp reader and bus log
# place every intel reader shares; and the report of one fold with its scope,
# totals and node mail rows.
jiv_area(
  DEPS base/json_text base/text base/time_text feed/operator_witness mail/control_drain session/truth
  LIBS nlohmann_json::nlohmann_json)
