# The closure line of a pull request's body: the node ids its last "Fixes" (or
# retired "Backlog-Closure") line names.
jiv_area()
