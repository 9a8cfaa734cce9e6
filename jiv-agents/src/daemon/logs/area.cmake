# Log following: the "agent.logs" method acknowledges on the supervisor
# connection, upgrades it to a WebSocket and streams what is appended to the
# agent's tee'd log until the file goes, is replaced or shrinks, or the client leaves.
jiv_area(
  DEPS base/json_text base/result home/paths protocol/wire registry/state
  LIBS Boost::headers Threads::Threads)
