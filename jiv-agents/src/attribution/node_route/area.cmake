# Which backlog node an agent session worked on: the graph's session records,
# the registry row's node, the node named in the agent's name, then the first
# user turn and last message of its newest transcript, the first disagreement
# ending the weighing. Reads only; transcripts through bounded reads.
jiv_area(
  DEPS base/json_text base/text graph/store registry/row
  LIBS nlohmann_json::nlohmann_json)
