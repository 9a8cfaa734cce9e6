# The read side of the chat store: the chat list and show views and the `chats`
# verb, the mail-threads projection, a session's thread details and the
# operator's replies typed on the board (which append to the bus, so this sits
# above mail/announce).
jiv_area(
  DEPS base/json_text base/result base/text base/time_text config/agents_config graph/model home/paths home/state_layout mail/announce mail/chats mail/control_drain mail/header os/env os/safe_read registry/self store/store_conn
  LIBS nlohmann_json::nlohmann_json)
