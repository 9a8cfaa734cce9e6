# The team alarm: teams on a lead manifest with no live lead and ready nodes
# nobody claimed, turned into a stuck-work finding once they have stood empty
# for 30 minutes; each team's empty clock is a mark in the operator notice store.
jiv_area(
  DEPS base/json_text base/result base/text board/fold checkin/records evidence/scrape feed/operator_notice
  DEPS loops/stuck_work os/bounded_cmd os/machine
  # The tests stamp the clocks they seed.
  DEPS base/time_text
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_os_machine_testing)
# The org read runs the `jiv` stand-in.
if(TARGET test_arms_team_alarm)
  add_dependencies(test_arms_team_alarm fake_jiv)
endif()
