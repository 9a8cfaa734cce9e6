# The ready, planned leaf nodes nobody holds (the undispatched report), and the
# rows of that report a dispatcher's own selection missed.
jiv_area(
  DEPS backlog/ready base/json_text base/result base/text base/time_text
  # The verb: the store rows, the claims and the live workers, and the hand-off under another backend.
  DEPS backlog/forward backlog/worked claims/store graph/model graph/store
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
