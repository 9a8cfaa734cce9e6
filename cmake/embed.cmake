# Writes OUT: a C++ source defining jiv::embedded::SYM as the bytes of IN.
get_filename_component(NAME ${IN} NAME)
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){32})" "\\1\n" body "${body}")
file(WRITE ${OUT} "// Generated from ${NAME}; edit the source file instead.\n#include <string_view>\nnamespace jiv::embedded {\nstatic const char ${SYM}_bytes[] = {${body}'\\0'};\nextern const std::string_view ${SYM};\nconst std::string_view ${SYM}(${SYM}_bytes, ${size});\n}\n")
