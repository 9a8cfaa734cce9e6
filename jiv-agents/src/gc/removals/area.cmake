# The sessions gone from an agents home, one removal record each, folded from
# the reap receipts, the journaled removals and the team events above the home;
# and where the legacy graph file of a home's state root lies.
jiv_area(
  DEPS base/json_text base/text base/time_text home/paths home/state_layout journal/event_store journal/events registry/receipt teams/names
  LIBS nlohmann_json::nlohmann_json)
