# cmake -DCXX=compiler -DINCLUDES=dir|dir -DALLOWED=header|header
#       -DHIDDEN=header|header -DWORK=dir -P CheckIncludes.cmake
# Compiles (syntax only) one source that includes every ALLOWED header, which
# must succeed, and for each HIDDEN header one source that includes it alone,
# which must fail because the header is not found; any other outcome names
# the header and fails.
string(REPLACE "|" ";" includes "${INCLUDES}")
string(REPLACE "|" ";" allowed "${ALLOWED}")
string(REPLACE "|" ";" hidden "${HIDDEN}")
if(NOT includes OR NOT allowed OR NOT hidden)
  message(FATAL_ERROR "CheckIncludes: INCLUDES, ALLOWED and HIDDEN must not be empty")
endif()
set(flags -std=c++17 -fsyntax-only)
foreach(dir ${includes})
  list(APPEND flags -I${dir})
endforeach()
file(MAKE_DIRECTORY ${WORK})

set(source "")
foreach(header ${allowed})
  string(APPEND source "#include \"${header}\"\n")
endforeach()
file(WRITE ${WORK}/allowed.cpp "${source}")
execute_process(COMMAND ${CXX} ${flags} ${WORK}/allowed.cpp RESULT_VARIABLE result
                OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "CheckIncludes: the allowed headers do not compile:\n${output}")
endif()

set(reachable "")
foreach(header ${hidden})
  string(MAKE_C_IDENTIFIER "${header}" id)
  file(WRITE ${WORK}/hidden_${id}.cpp "#include \"${header}\"\n")
  execute_process(COMMAND ${CXX} ${flags} ${WORK}/hidden_${id}.cpp RESULT_VARIABLE result
                  OUTPUT_VARIABLE output ERROR_VARIABLE output)
  # gcc: "NAME: No such file or directory"; clang: "'NAME' file not found".
  string(FIND "${output}" "${header}: No such file" gcc_missing)
  string(FIND "${output}" "'${header}' file not found" clang_missing)
  if(result EQUAL 0 OR (gcc_missing EQUAL -1 AND clang_missing EQUAL -1))
    string(APPEND reachable "  ${header}\n")
  endif()
endforeach()
if(reachable)
  message(FATAL_ERROR "CheckIncludes: these headers are within reach:\n${reachable}")
endif()
list(LENGTH allowed allowed_count)
list(LENGTH hidden hidden_count)
message(STATUS "CheckIncludes: ${allowed_count} headers found, ${hidden_count} out of reach")
