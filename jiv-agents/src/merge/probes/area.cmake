# The merge gates' probes of a pull request's holds: for now the verdict shape
# and the dispatch-hold probe, which is not built and refuses to assume unheld.
jiv_area(
  DEPS merge/authorized_merge)
