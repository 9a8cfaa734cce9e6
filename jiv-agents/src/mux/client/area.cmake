# The terminal client of a mux session: the entry of an attach, reaching the
# session's server (connect, or start one and wait for it), the attach handshake
# with its one retry, the terminal guard, the attach set-up and its event loop,
# the server messages, terminal input, the loop's timers, the clipboard
# deliveries and link openings it lands, the reattach digest and the ways out.
jiv_area(
  DEPS base/result base/text home/paths base/time_text base/version board/backlog_model board/backlog_view board/backlog_write evidence/scrape history/model_catalog install/bootstrap install/update_prebuilt mux/backlog_board mux/bell mux/clipboard mux/connections mux/feed mux/input mux/launcher mux/links mux/messages mux/org_block mux/org_board mux/pty mux/questions mux/records mux/session mux/settings mux/view mux/wire mux/yard os/atomic_file os/bounded_cmd os/census os/safe_read
       os/env os/fd os/process_proof os/bounded_spawn base/json_text claims/store
  LIBS Boost::headers Threads::Threads nlohmann_json::nlohmann_json PkgConfig::TOMLPP
  TEST_LIBS jiv_mux_pty_testing jiv_fake_mux_server)
# The attach tests run the real jiv in a terminal (mux/pty holds the harness).
jiv_runs_programs(test_mux_client)
# The key echo benchmark sets the client beside the floor of its road (mux/pty).
target_link_libraries(bench_mux_client PRIVATE jiv_mux_pty_floor)
# The clipboard tests run the X11 clipboard stand-in, the release check those of Homebrew, uv and curl.
if(TARGET test_mux_client)
  add_dependencies(test_mux_client fake_xclip fake_uv fake_brew fake_curl)
endif()
# The needs overlay's test reads its needs fold from the jiv-agents stand-in.
if(TARGET test_mux_client)
  add_dependencies(test_mux_client fake_jiv-agents)
endif()
