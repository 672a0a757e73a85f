# Script mode: writes the bytes of INPUT as a comma-separated list of hexadecimal byte literals
# to OUTPUT, for an array initialiser in C++. A trailing 0x00 keeps the list valid for an empty
# file; the reader leaves it out of the size.
#   cmake -DINPUT=file -DOUTPUT=file.inc -P embed_file.cmake
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Sixteen bytes per line keeps the generated file readable in a diff or a debugger.
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp" "${bytes}0x00\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
