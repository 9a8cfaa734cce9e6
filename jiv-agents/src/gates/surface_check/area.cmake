# The plan surface check: a plan's `surface` block (the question a change
# touches, the sweep, every answerer with its disposition and the counts) held
# to its shape, then each changed answerer's symbols walked through every
# language tree of the repository at the merge base for readers no answerer names.
jiv_area(
  DEPS base/regex base/text graph/model os/atomic_file os/bounded_cmd os/env os/safe_read
  LIBS nlohmann_json::nlohmann_json yaml-cpp)
