# The daemon core of jiv-agents-daemon: its entry, the owner lease, the
# single-instance lock and socket, the connection server and main loop on
# Boost.Asio, the agent methods it answers itself (list, status), quiet
# retirement and drift, and the daemon's own helpers (configuration getters,
# agents home paths and permission checks, registry row guards).
jiv_area(NAME daemon
  SOURCES daemon/context.cpp daemon/lock_socket.cpp daemon/registry_access.cpp daemon/list_rows.cpp
          daemon/dispatch.cpp daemon/fleet_arms.cpp daemon/runtime.cpp daemon/entry.cpp
          paths_daemon.cpp agents_config_daemon.cpp registry_guard_daemon.cpp test_run.cpp quiet_retire.cpp
  TESTS daemon/lock_socket_test.cpp daemon/list_rows_test.cpp daemon/dispatch_test.cpp
        paths_daemon_test.cpp agents_config_daemon_test.cpp registry_guard_daemon_test.cpp test_run_test.cpp
        quiet_retire_test.cpp
  DEPS protocol client foundation journal registry registry_store
  LIBS Boost::headers Threads::Threads)
