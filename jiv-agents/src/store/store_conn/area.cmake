# The one opener of every SQLite store, the connections kept open across calls, and
# the live store fence.
jiv_area(
  DEPS base/result home/paths os/census os/env os/file_id os/private_mode
  LIBS SQLite::SQLite3)
