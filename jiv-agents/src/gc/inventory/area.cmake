# What the harnesses keep in their own stores on disk: the bounded listing of a
# store's tree and the index that finds a registry row's transcripts in it (the
# Claude projects stores, the Codex sessions tree), each store listed once per index;
# and the census of every session the machine still records.
jiv_area(
  DEPS base/text drivers/claude home/paths os/env registry/state
  DEPS registry/row registry/identity
  # The census: the workspace store's place and its bounded read.
  DEPS base/json_text base/result home/state_layout os/safe_read
  LIBS nlohmann_json::nlohmann_json)
