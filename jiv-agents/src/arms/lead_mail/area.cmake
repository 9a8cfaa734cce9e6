# Lead mail: a daemon arm writes to the single live lead of a team scope
# without knowing who it is, and is refused for a split team, a scope nobody
# holds and the bare sender "jiv".
jiv_area(
  DEPS base/json_text base/result base/text base/time_text board/scope home/paths mail/announce mail/chats
  DEPS registry/doors registry/row
  # The tests write their registry rows through the store.
  DEPS registry/state
  LIBS nlohmann_json::nlohmann_json)
