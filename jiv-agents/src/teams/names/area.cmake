# Team names: the name history and its used-name collection, display forms and
# the team identity match of a successor's row; canonical scopes come from
# teams/territory.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text os/atomic_file os/file_lock os/safe_read claims/store registry/state registry/rename registry/row home/paths teams/territory mail/control_drain lead/termination session/lifecycle
  LIBS nlohmann_json::nlohmann_json)
