# The validity leg of the maintenance pass: its JSON text writers, the title
# normal form, the row predicates the pass's legs select by, the evidence packets
# and their default sources, the analyzer's verdict rows, and the sweep that
# writes the proposal deck and its ledger.
jiv_area(
  DEPS backlog/projections backlog/ready backlog/render backlog/triage_cli base/digest base/json_text base/regex
       base/result base/text graph/store os/bounded_cmd os/env os/private_mode teams/territory
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
