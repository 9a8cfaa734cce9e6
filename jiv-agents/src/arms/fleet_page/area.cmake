# The fleet page arm: every 30 minutes the fleet load report is folded and
# `fleet.html` written atomically into the state layout.
jiv_area(
  DEPS base/text base/time_text board/rundown config/agents_config daemon/arms daemon/context drivers/claude feed/fleet_page
  DEPS fleet/load home/paths home/state_layout mail/control_drain rundown/page
  # The tests read the tick row back.
  DEPS base/json_text journal/event_store)
