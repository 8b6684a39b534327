# Runs the include check on a small tree with wrong includes (fixtures/layers:
# includes its layers' rows do not allow, beside several they do;
# fixtures/layers_rules: the PostgreSQL client, db/pg, a project header in
# angle brackets and a _testing.h header where they may not be, beside the
# layers that may use them; fixtures/layers_conn: the engine's connection
# header, which hands out libpq connections, above db; fixtures/layers_bypass:
# the ways past a check that reads names as written, each refused: the client
# header quoted or under its folder, relative names, a macro include, a layer
# name taken as a prefix, the command line's files, and a header above db that
# brings in libpq through a db header) and fails unless the
# check fails naming exactly the faults listed in the tree's faults.txt, one
# a line.
#   cmake -DCHECK=<check_includes.cmake> -DFIXTURE=<fixture dir> -P layers_check.cmake
execute_process(
  COMMAND ${CMAKE_COMMAND} -DSRC=${FIXTURE}/src -DTABLE=${FIXTURE}/layers.cmake -P ${CHECK}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0)
  message(FATAL_ERROR "the check passed a tree with wrong includes:\n${out}${err}")
endif()
file(STRINGS ${FIXTURE}/faults.txt want)
foreach(line ${want})
  string(FIND "${err}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the check did not name: ${line}\nit said:\n${err}")
  endif()
endforeach()
list(LENGTH want expected)
string(REGEX MATCHALL "includes ([<\"]|[A-Za-z_][A-Za-z0-9_]*, a macro)" named "${err}")
list(LENGTH named n)
if(NOT n EQUAL expected)
  message(FATAL_ERROR "the check named ${n} includes, not ${expected}:\n${err}")
endif()
