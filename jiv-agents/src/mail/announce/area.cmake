# Fleet announcements: the bus line addressed to every live session, the locked
# append to the mail bus with its size rotation, and the message ids.
jiv_area(
  DEPS os/entropy base/json_text base/result base/text base/time_text home/paths mail/control_drain os/atomic_file os/env os/file_lock registry/doors registry/identity
  LIBS nlohmann_json::nlohmann_json)
