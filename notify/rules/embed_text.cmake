# Turns a text file into a C++ source that defines it as one constant:
#   cmake -DINPUT=file -DOUTPUT=file.cpp -DSYMBOL=name -P embed_text.cmake
# Bytes are written as hex escapes, so the text may hold any character.
get_filename_component(source_name ${INPUT} NAME)
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
string(REGEX REPLACE "((\\\\x[0-9a-f][0-9a-f]){32})" "\\1\"\n    \"" escaped "${escaped}")
file(WRITE ${OUTPUT}.tmp
  "// Made at build time from ${source_name}; do not edit.\n"
  "namespace nivo::notify {\n"
  "extern char const ${SYMBOL}[];\n"
  "char const ${SYMBOL}[] =\n    \"${escaped}\";\n"
  "}  // namespace nivo::notify\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
