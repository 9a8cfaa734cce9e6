# The scoreboards the store keeper answers: the ship classification of nodes
# from their entries and run records (verdicts, coverage, survival), the weekly
# flow figures in local Monday weeks, and the provider scoreboard by harness,
# provider and model with its text table. Pure computations over a request;
# they read only the clock (when no usable now is given) and the system zone.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text os/env session/lifecycle
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
