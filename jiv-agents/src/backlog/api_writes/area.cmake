# The typed backlog API's request records and its node and side-record writes:
# each record decoded member by member with the refusal a caller is shown, and
# each write one edit of the rows run through the common write frame. It sits
# above the patch planner, whose status moves a node update makes.
jiv_area(
  DEPS backlog/node_ids backlog/patch base/json_text base/result base/time_text graph/api graph/model graph/store
       graph/writes home/paths journal/event_store store/store_conn
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
