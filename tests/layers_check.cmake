# Runs the include check on the small tree in fixtures/layers, whose files
# make three includes their layers may not and several they may, and fails
# unless the check fails naming exactly those three.
#   cmake -DCHECK=<check_includes.cmake> -DFIXTURE=<fixtures/layers> -P layers_check.cmake
execute_process(
  COMMAND ${CMAKE_COMMAND} -DSRC=${FIXTURE}/src -DTABLE=${FIXTURE}/layers.cmake -P ${CHECK}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0)
  message(FATAL_ERROR "the check passed a tree with wrong includes:\n${out}${err}")
endif()
set(want
  "db/pg/conn.h includes \"db/session/run.h\": db_pg may use base"
  "mcp/tool.cpp includes \"server/http/router.h\": mcp may use db base"
  "server/http/router.h includes \"mcp/tool.h\": server_http may use base")
foreach(line ${want})
  string(FIND "${err}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the check did not name: ${line}\nit said:\n${err}")
  endif()
endforeach()
string(REGEX MATCHALL "includes \"" named "${err}")
list(LENGTH named n)
if(NOT n EQUAL 3)
  message(FATAL_ERROR "the check named ${n} includes, not 3:\n${err}")
endif()
