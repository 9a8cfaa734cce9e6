# What follows a node's birth; today the Markdown field reader the session
# manifests are read with.
jiv_area()
