# Calls for help in a stopping turn, as the stop decision asks it: the blocked
# row journaled once per run, class and turn, pushed to the parent and routed,
# and the cancel the user typed told from one a session wrote itself.
jiv_area(
  DEPS base/digest base/json_text base/text base/time_text claims/store journal/event_rows loopcheck/reads
  # The verb's default journal, and the keyed append that stores a distress once.
  DEPS home/paths journal/event_store
  LIBS nlohmann_json::nlohmann_json)
