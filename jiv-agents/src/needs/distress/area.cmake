# Calls for help in a stopping turn, as the stop decision asks it: the blocked
# row journaled once per run, class and turn, pushed to the parent and routed
# (a remedy, a timer, the claim holder, a lead up the owner ladder, the holder
# the evidence names, or a question for the user), and the cancel the user
# typed told from one a session wrote itself. (board/scope and graph/store:
# the router's tests write the backlog the owner ladder reads.)
jiv_area(
  DEPS base/digest base/json_text base/text base/time_text board/scope claims/store fleet/burn_watch graph/store home/paths journal/event_rows loopcheck/reads registry/row registry/state teams/lead_state teams/owner_ladder
  # The keyed append that stores a distress once.
  DEPS journal/event_store
  LIBS nlohmann_json::nlohmann_json)
