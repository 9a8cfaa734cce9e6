# The mux server process: start-up and signals, the one Core that owns all
# session state with its event loop and messages, the listener and client
# sessions (peer check, first message, attached reader), and each attached
# client's writer with its queue and newest-frame-per-pane map.
jiv_area(
  DEPS base/json_text base/result base/text base/version home/paths journal/event_store journal/events mux/pty mux/session mux/wire os/env
       os/owner_lease os/process_proof
  LIBS Boost::headers Threads::Threads
  TEST_LIBS jiv_mux_session_testing)
