# The daemon side of the attention pages: the seam the attention steps touch
# the world through (page files, the router, the answer row, the clear command
# and the operator notice), and the page step that creates, reads, records,
# clears, closes and files the question pages, and the HTTP sinks that push
# the open items to ntfy and webhooks through curl, the answer replies, and the
# arm whose 30-second pass runs them all with its tick row.
jiv_area(
  DEPS base/digest base/json_text base/result base/text base/time_text config/agents_config daemon/arms feed/operator_notice home/paths journal/event_store loops/runtime mail/inject needs/attention needs/escalation needs/projection os/atomic_file os/bounded_cmd os/env os/safe_read rundown/day session/lifecycle spawn/gate
  # The sinks' tests post to a loopback HTTPS receiver with the real curl.
  LIBS Threads::Threads
  TEST_LIBS jiv_base_time_text_testing jiv_fake_tls_receiver)
# The clear command and the notice run the `jiv` stand-in.
if(TARGET test_needs_attention_arm)
  add_dependencies(test_needs_attention_arm fake_jiv)
endif()
