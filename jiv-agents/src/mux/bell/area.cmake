# The notifications bell of the attached client: the announcements fetch task
# (its mail projection read and the questions data are handed in by the client),
# the rules that pick, de-duplicate, wrap and order the panel's rows, the tab
# labels, and the panel's state, keys, mouse hits, button and painting.
jiv_area(
  DEPS base/text base/time_text mux/settings mux/view mux/wire
  LIBS nlohmann_json::nlohmann_json)
