# The mail bus file and announcements: the locked append to the bus with its
# size rotation, the reader of its generations, the message ids, and the bus
# line addressed to a scope of live sessions.
jiv_area(
  DEPS os/entropy base/json_text base/regex mail/header base/result base/text base/time_text mail/chats home/paths loops/lead mail/control_drain os/atomic_file os/env os/file_lock os/safe_read registry/doors registry/identity registry/self
  LIBS nlohmann_json::nlohmann_json)
