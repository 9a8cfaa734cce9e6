# The mux org board: its state and rows over the org model (leads, their open
# and finished nodes, current and former sessions, the unowned agents), the
# fold fetched on a thread at most once a minute, the tree, table and graph
# painting with the footer, the worker detail with its roster read, the row
# actions, and the keys and mouse.
jiv_area(
  DEPS base/json_text base/text board/backlog_model board/backlog_view board/org_model mux/backlog_board mux/input
       mux/records mux/settings mux/styled mux/view mux/wire os/bounded_cmd
  LIBS nlohmann_json::nlohmann_json
  DEPS base/testkit)
