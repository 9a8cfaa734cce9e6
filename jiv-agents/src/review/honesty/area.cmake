# The honesty sweep's populations: the harness capability table, the lead
# manifests of the current repository and rows documents, each turned into rows
# of canonical field texts.
jiv_area(
  DEPS base/json_text base/result base/text harness/capabilities home/paths journal/event_store os/safe_read
  LIBS PkgConfig::TOMLPP nlohmann_json::nlohmann_json)
