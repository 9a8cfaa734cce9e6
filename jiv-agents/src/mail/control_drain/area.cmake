# Reading the mail bus: its log's place, its lines, the withdrawn ids and a
# recipient's unread mail after its cursor; the control drain a tool boundary
# runs, and the transcript and cursor readings the self notice shares.
jiv_area(
  DEPS base/json_text base/text base/time_text drivers/claude mail/header os/atomic_file os/env os/safe_read
  LIBS nlohmann_json::nlohmann_json)
