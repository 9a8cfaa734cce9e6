# Lane slots: a fixed number of "lane-slot:" claims that named lanes of work take
# before they run, and the claim operations that expose them. Above the claim store.
jiv_area(
  DEPS base/std_streams
  DEPS base/json_text base/result base/text claims/store
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
