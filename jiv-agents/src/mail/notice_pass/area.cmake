# The notice routing pass: the unread reconcile and orphan-plan result files of
# every workspace turned into warnings, each owner on the owner ladder sent one
# notice with all of its warnings (a live lead woken, anyone else an operator
# question page), at most once a day per set of warnings, and a file whose
# owners were all served marked shown; the hourly fold of the space journals'
# repeated failures into backlog work; and the arm that runs both every 300
# seconds with its tick row.
jiv_area(
  DEPS base/digest base/json_text base/result base/text base/time_text fleet/burn_watch home/paths loops/runtime
  DEPS mail/notice_route os/atomic_file os/bounded_cmd os/env os/safe_read teams/owner_ladder teams/territory
  # The fold: the backlog graph and its lock.
  DEPS graph/model graph/store
  # The arm's tick row.
  DEPS daemon/arms
  LIBS Threads::Threads nlohmann_json::nlohmann_json
  TEST_LIBS jiv_base_time_text_testing)
if(TARGET test_mail_notice_pass)
  add_dependencies(test_mail_notice_pass fake_jiv)
endif()
