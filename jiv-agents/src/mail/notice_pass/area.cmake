# The notice routing pass: the unread reconcile and orphan-plan result files of
# every workspace turned into warnings, each owner on the owner ladder sent one
# notice with all of its warnings (a live lead woken, anyone else an operator
# question page), at most once a day per set of warnings, and a file whose
# owners were all served marked shown.
jiv_area(
  DEPS base/digest base/json_text base/result base/text base/time_text fleet/burn_watch home/paths loops/runtime
  DEPS mail/notice_route os/atomic_file os/bounded_cmd os/safe_read teams/owner_ladder teams/territory
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_base_time_text_testing)
if(TARGET test_mail_notice_pass)
  add_dependencies(test_mail_notice_pass fake_jiv)
endif()
