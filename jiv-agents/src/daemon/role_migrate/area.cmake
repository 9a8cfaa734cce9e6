# The role migration the daemon runs before it serves: which state directories
# and files carry the retired role vocabulary, and rewriting their contents (file
# formats, the registry table) safely beside the programs that write them.
jiv_area(
  DEPS base/json_text base/result base/text home/paths journal/event_store os/env os/safe_read registry/state store/store_conn
  LIBS PkgConfig::TOMLPP nlohmann_json::nlohmann_json)
