# Usage: cmake -DMODULE=path.so -DNM=nm -P check_exports.cmake
# Fails unless `nm -D --defined-only` lists exactly the module's seven entry
# names (the handlers by their demangled names).
execute_process(
  COMMAND ${NM} -D --defined-only --demangle --format=just-symbols ${MODULE}
  OUTPUT_VARIABLE symbols
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${MODULE}")
endif()
string(STRIP "${symbols}" symbols)
string(REPLACE "\n" ";" symbols "${symbols}")
list(SORT symbols)
set(expected
  "AuthGet_v1(NIVO::APIRequest*, NIVO::APIResponse*)"
  "AuthSet_v1(NIVO::APIRequest*, NIVO::APIResponse*)"
  "ConfGet_v1(NIVO::APIRequest*, NIVO::APIResponse*)"
  "ConfSet_v1(NIVO::APIRequest*, NIVO::APIResponse*)"
  "GetAPITable"
  "SendTestMail_v1(NIVO::APIRequest*, NIVO::APIResponse*)"
  "gTable")
list(SORT expected)
if(NOT symbols STREQUAL expected)
  message(FATAL_ERROR "exported symbols\n  ${symbols}\nexpected\n  ${expected}")
endif()
message(STATUS "exports: ${symbols}")
