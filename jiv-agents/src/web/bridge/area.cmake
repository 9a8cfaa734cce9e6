# The web bridge of one mux session: the `mux serve --web` command with its
# start, status and stop modes, the bridge state file beside the session socket
# and the URL token it records, the HTTP and WebSocket listener with its route
# table and token guard, the upstream task that attaches to the session as a
# client that never types and caches the latest layout and pane screens, and the
# read-only relay of those to browsers.
jiv_area(
  DEPS base/json_text base/result base/text base/version home/state_layout mux/client mux/records mux/session
       mux/settings mux/view mux/wire os/atomic_file os/bounded_spawn os/census os/env os/entropy os/process_proof
       os/safe_read web/attention_api
  LIBS Boost::headers Threads::Threads nlohmann_json::nlohmann_json
  EMBED attach_html=data/attach.html
  TEST_LIBS jiv_fake_mux_server)
# The bridge is tested as the operator meets it: the built jiv against the
# scripted stand-in server, with a real HTTP and WebSocket client.
jiv_runs_programs(test_web_bridge)
