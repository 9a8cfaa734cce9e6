# The mux server process: start-up and signals, the one Core that owns all
# session state with its event loop and messages, the listener and client
# sessions (peer check, first message, attached reader), and each attached
# client's writer with its queue and newest-frame-per-pane map; the workspaces
# and tabs of the session, pane spawn (off the Core) and registration, the output
# drain into frames with each pane's change feed for waits, the layout push and
# pane placement with slot references bound to live panes, placeholder shells,
# the tab listing and the weighted child lists between layout specs and trees;
# the diff pane of a working tree beside the focused pane;
# the agent rows feed that follows the registry and rosters while a client is
# attached, and the Core's side of what it learns.
jiv_area(
  DEPS base/json_text base/regex base/result base/text base/time_text base/version evidence/scrape history/model_catalog history/transcript_tail
       home/paths journal/event_store journal/events mux/agents mux/grid mux/journal mux/links mux/pty mux/records mux/rows mux/session mux/settings mux/store mux/tree mux/wire os/bounded_cmd os/env os/owner_lease
       mux/admission os/census os/process_owner os/process_proof
  # The retired role vocabulary is migrated before anything is served.
  DEPS daemon/role_migrate
  # The feed starts the agent daemon the way every client does.
  DEPS client/rpc
  # A restore skips the sessions the backlog's finished nodes record.
  DEPS board/backlog_view graph/model graph/store
  # The board reader reads the backlog through the store keeper.
  DEPS board/store_client
  # The tests write the registry's store the way its writers do.
  DEPS registry/row registry/state
  LIBS Boost::headers Threads::Threads
  TEST_LIBS jiv_mux_session_testing jiv_board_store_client_testing)
# The control benchmark speaks to its server through the tests' wire client.
if(TARGET bench_mux_control)
  target_link_libraries(bench_mux_control PRIVATE jiv_mux_session_testing)
endif()
