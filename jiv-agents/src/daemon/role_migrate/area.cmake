# The role migration the daemon runs before it serves: which state directories
# and files carry the retired role vocabulary, and rewriting their contents (file
# formats, the registry table) safely beside the programs that write them. The
# mux server runs it too, before it binds its socket.
#
# Choices stored files and running programs rely on, kept on purpose:
# - the event store is upgraded in batches of 2,000 rows, each in its own
#   BEGIN IMMEDIATE transaction, the done marker written in the last batch, so
#   writers are never held off for the whole store;
# - a row whose fields collide is kept as it was and a
#   `role_vocabulary_row_kept` event journaled, rather than refusing every later
#   open for writing of the whole store over one line;
# - registry rows and values too deep to read are set aside beside their file
#   or store, not dropped and not a failure of the whole migration;
# - the operator's TOML file is kept aside when it is rewritten.
jiv_area(
  DEPS base/json_text base/result base/text home/paths journal/event_store os/env os/safe_read registry/state store/store_conn
  LIBS PkgConfig::TOMLPP nlohmann_json::nlohmann_json)
