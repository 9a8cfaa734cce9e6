# What heal remembers of each open pull request between sweeps (its head and a
# digest of its checks), read back from the heal journal's tick rows, and the
# open pull requests of a listing's pages.
jiv_area(
  DEPS base/digest base/json_text journal/event_store journal/events pr/check_supersession
  LIBS nlohmann_json::nlohmann_json)
