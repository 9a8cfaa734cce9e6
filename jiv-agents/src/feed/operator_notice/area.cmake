# Operator signals: the notice handed to the operator's inbox through the `jiv`
# program, and the notice store that remembers which signals were told.
jiv_area(
  DEPS base/std_streams base/result base/time_text evidence/scrape home/paths home/state_layout os/bounded_cmd os/env
  LIBS Threads::Threads nlohmann_json::nlohmann_json)
