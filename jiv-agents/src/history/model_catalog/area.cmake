# The model catalog: its state directory and cache staleness check, and the
# model choices the composer offers from the cache, the account records and the
# harnesses' own model lists.
jiv_area(
  DEPS base/result base/text os/env os/safe_read
  LIBS nlohmann_json::nlohmann_json)
