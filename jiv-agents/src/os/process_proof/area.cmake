# Process start times and liveness proofs.
# The two test units each keep their own helper of the same name; apart they compile.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/pinned_test.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
jiv_area(
  DEPS base/result base/text base/time_text os/census
  LIBS Threads::Threads)
