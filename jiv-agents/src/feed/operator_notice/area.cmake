# Operator signals: the notice handed to the operator's inbox through the `jiv`
# program, the notice store that remembers which signals were told, and the
# bounded capture of one child's output the watch reads git and gh through;
# and the notify watch over the org board's queues and the main CI of roots.
jiv_area(
  DEPS base/std_streams base/result base/text base/time_text evidence/scrape home/paths home/state_layout os/atomic_file
       os/bounded_cmd os/bounded_spawn os/env os/file_lock os/private_mode
  # The notify watch reads the org board, the settings and a commit's checks.
  DEPS base/digest base/json_text board/org config/agents_config loopcheck/coverage pr/push
  LIBS Threads::Threads nlohmann_json::nlohmann_json fmt::fmt)
# The watch's tests run the program and the jiv and gh stand-ins.
if(TARGET test_feed_operator_notice)
  add_dependencies(test_feed_operator_notice jiv-agents fake_jiv fake_gh)
endif()
