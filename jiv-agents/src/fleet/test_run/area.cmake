# Admitted test runs: which runs select a whole suite, the lanes their waiters
# queue in, the run events, and the build waiter and beside markers a cargo
# admission leaves for the rest of the machine.
jiv_area(
  DEPS base/text claims/store os/env os/safe_read
  LIBS nlohmann_json::nlohmann_json)
