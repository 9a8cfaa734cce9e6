# The harness matrix documents: the capability matrix and the verb matrix rendered
# from a repository's capability table and its skills' front matter, their cells,
# and the `harness-matrix` door that prints or writes them.
jiv_area(
  DEPS base/result base/text harness/capabilities loopcheck/engine os/atomic_file os/safe_read)
# The door tests run the built jiv-agents in fixture repositories.
if(TARGET test_harness_matrix)
  add_dependencies(test_harness_matrix jiv-agents)
endif()
