# The ready, planned leaf nodes nobody holds (the undispatched report), and the
# rows of that report a dispatcher's own selection missed.
jiv_area(
  DEPS backlog/ready base/json_text base/result base/text base/time_text
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
