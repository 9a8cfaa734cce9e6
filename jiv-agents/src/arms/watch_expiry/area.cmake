# The watch expiry arm: sessions parked on a bounded watch woken once its
# deadline passes or its cargo build has ended, each watch once, with a receipt.
jiv_area(
  DEPS base/result loopcheck/watch_expiry claims/store fleet/burn_watch journal/events daemon/context
  LIBS nlohmann_json::nlohmann_json
  # The tests write the journal rows the arm reads.
  DEPS base/time_text
  TEST_LIBS fmt::fmt)
