# The chat store: the per-chat files every bus line is filed into, the index
# chats.db derived from them, the mail parties as the registry names them, the
# lookups of a message's chat and sender, the index upkeep, the import of the bus
# history and the recording of one bus line.
jiv_area(
  DEPS base/digest base/json_text base/result base/revision_cache base/text base/time_text config/agents_config graph/model graph/store home/paths home/state_layout mail/control_drain mail/header os/atomic_file os/env os/file_lock os/safe_read registry/select registry/state store/store_conn
  LIBS nlohmann_json::nlohmann_json)
