# Reading announcements: the standing ones addressed to one session, rendered,
# with the per-session cursor of those already shown, and the inbox nudge the
# stop decision appends to its reasons for keeping a session working; and the
# announce verb over the send, this reading and the status receipt.
jiv_area(
  DEPS base/json_text base/result base/time_text board/scope home/paths mail/announce mail/header os/atomic_file os/env os/safe_read base/text registry/doors registry/identity
  LIBS nlohmann_json::nlohmann_json)
