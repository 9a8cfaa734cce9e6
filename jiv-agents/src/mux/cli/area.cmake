# The scriptable `jiv mux` verbs: the one control round trip to a named server
# and the rules that name it, the one renderer of every control reply with its
# exit codes, the value parsers the verbs share, the pane verb's grammar and its
# dispatcher (sends wrapped by the envelope renderer, capped, audited in the
# agents journal, and a typed review command put on the project's record), the
# tab verb, the session listing, agent selectors with `view` and `where`, and
# the interactive pane picker.
jiv_area(
  DEPS home/paths base/digest board/backlog_view base/shell_quote os/process_proof doctor/product_boundary base/json_text base/regex base/result base/text base/time_text base/version front/cli_args harness/capabilities journal/event_store mux/admission mux/agents
       mux/client mux/clipboard mux/journal mux/pty mux/records mux/rows mux/session mux/settings mux/store mux/wire os/bounded_cmd os/census os/env
       os/atomic_file os/safe_read registry/state store/store_conn web/bridge
  LIBS nlohmann_json::nlohmann_json PkgConfig::TOMLPP
  TEST_LIBS jiv_fake_mux_server jiv_mux_pty_testing)
# The verbs are tested as the user meets them: the built program against the
# scripted stand-in server or the real one.
jiv_runs_programs(test_mux_cli)
# The benchmark starts its servers and times its sessions through the tests' wire client.
if(TARGET bench_mux_cli)
  target_link_libraries(bench_mux_cli PRIVATE jiv_mux_session_testing)
endif()
