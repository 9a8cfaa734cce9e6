# The new-agent composer of the attached client: its state with the stashed
# draft and the last launch receipt, the background catalog of harnesses, models
# and project facts, the draft's pills and the launch request, submit with its
# local refusals and wire gates, the server's answers, the keys, the chips'
# pickers, the mouse, shell lines run in a new pane, the harness's own flags
# read from its help and cached, and the sheet drawing.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text evidence/scrape harness/capabilities harness/provider base/digest history/model_catalog journal/event_store mux/agents
       mux/input mux/journal mux/pty mux/records mux/session mux/settings mux/view mux/wire os/atomic_file os/bounded_cmd os/env
       os/safe_read
  LIBS PkgConfig::TOMLPP Threads::Threads fmt::fmt nlohmann_json::nlohmann_json
  TEST_LIBS jiv_mux_pty_testing jiv_fake_mux_server)
# The end-to-end tests run the real jiv in a terminal against the scripted server.
jiv_runs_programs(test_mux_launcher)
