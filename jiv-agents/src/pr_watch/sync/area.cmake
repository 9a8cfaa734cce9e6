# The post-merge catch-up of the canonical checkout: after a merge, bring the
# main checkout up to the merged tip. This build reports it disabled.
jiv_area()
