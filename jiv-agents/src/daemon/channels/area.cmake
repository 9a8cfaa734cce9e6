# MCP channels: a channel server beside a session announces itself, the daemon
# records the channel on the session's registry row, and pushes to the channel
# are delivered by the `jiv` program's send verb.
jiv_area(
  DEPS base/json_text base/result base/text daemon/context journal/event_store evidence/scrape os/bounded_cmd protocol/wire registry/identity registry/row registry/state
  LIBS fmt::fmt)
# The push tests run the jiv stand-in as the send verb.
if(TARGET test_daemon_channels)
  add_dependencies(test_daemon_channels fake_jiv)
endif()
