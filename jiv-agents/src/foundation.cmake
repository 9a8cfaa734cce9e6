# Ground floor of the agent library: the agents home and path helpers, repository
# roots and spaces, bounded child commands, the live store fence, configuration
# lookup with the state root, and the embedded state layout table.
jiv_area(NAME foundation
  SOURCES paths.cpp bounded_cmd.cpp live_store_fence.cpp agents_config.cpp state_layout.cpp
  TESTS paths_test.cpp bounded_cmd_test.cpp live_store_fence_test.cpp agents_config_test.cpp
        state_layout_test.cpp
  LIBS PkgConfig::TOMLPP Threads::Threads
  EMBED state_layout_tsv=state_layout.tsv)
