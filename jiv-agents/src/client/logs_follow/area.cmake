# The client half of log following: the follow request on a connection of its
# own, the WebSocket upgrade of that connection and the relay of its messages,
# kept apart so the WebSocket headers stay out of the client verbs.
jiv_area(
  DEPS base/json_text base/result client/rpc home/paths protocol/wire
  LIBS Boost::headers Threads::Threads)
