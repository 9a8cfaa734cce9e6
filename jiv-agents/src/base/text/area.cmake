# Text forms every area shares: trimming, strict UTF-8 checks, the decimal parser,
# Unicode lower-casing, and the escape sequences taken out of another
# program's output.
jiv_area(LIBS utf8proc)
