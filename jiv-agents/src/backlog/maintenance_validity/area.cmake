# The validity leg of the maintenance pass: its JSON text writers, the title
# normal form, the row predicates the pass's legs select by, and the sweep's
# inputs, sources and result (the sweep itself answers that it is not built yet).
jiv_area(
  DEPS backlog/projections backlog/ready backlog/render base/json_text base/result base/text
  LIBS nlohmann_json::nlohmann_json)
