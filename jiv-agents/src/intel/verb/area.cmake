# The `intel` verb: its hand-overs, options and their checks, the project roots
# of its scope, and the report printed as text or JSON.
jiv_area(
  DEPS base/json_text base/result base/std_streams base/text board/scope config/agents_config evidence/sources
       fleet/load fleet/reader_cost home/paths intel/categories intel/fold intel/html intel/insights intel/records
       lead/eval teams/territory
  LIBS nlohmann_json::nlohmann_json)
