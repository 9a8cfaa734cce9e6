# The sessions gone from an agents home, one removal record each, folded from
# the reap receipts and the journaled removals; and where the legacy graph file
# of a home's state root lies.
jiv_area(
  DEPS base/json_text base/text home/paths home/state_layout journal/event_store journal/events registry/receipt
  LIBS nlohmann_json::nlohmann_json)
