# The source pin's working parts: the bounded git runs, the sync probe of a
# source checkout against its remote default ref, and the pin record (the JSON
# companion and the legacy path file). The resolution and the `source-pin` verb
# are not built yet.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text os/bounded_spawn os/private_mode
  LIBS nlohmann_json::nlohmann_json fmt::fmt)
