# The operator's questions and needs in the mux client: the records the needs
# listings print, read strictly; the bounded door runs and listings with their
# failure lines; the questions index page and the kick that keeps both sources
# fresh while the sideline shows; the question page with its keys and the
# actions they stage; the lines of the needs overlay; and what the bell reads
# of the desk and hands back (its clearing request).
jiv_area(
  DEPS base/json_text base/result base/text base/time_text mux/admission mux/bell mux/session mux/settings mux/styled mux/view
       mux/wire os/bounded_cmd os/safe_read
  LIBS fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
# The door tests run stand-ins of jiv-agents and the real jiv.
jiv_runs_programs(test_mux_questions)
# The door and listing tests run the jiv-agents and front end stand-ins.
if(TARGET test_mux_questions)
  add_dependencies(test_mux_questions fake_jiv-agents fake_jiv-py)
endif()
