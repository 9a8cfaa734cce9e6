# The backlog verb catalog: the groups, their actions and the flat legacy word of
# each, as constant data with its two exact-inverse lookups.
jiv_area()
