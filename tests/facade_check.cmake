# Preprocesses each header of HEADERS (relative to SRC, ";"-separated) alone
# and fails when <libpq-fe.h> is among what it brings in: the engine and its
# sessions as every layer sees them name no libpq (the connection level is
# db/session/conn.h, which the include check keeps below).
#   cmake -DCXX=<compiler> -DSRC=<src dir> -DPGINC=<libpq include dirs> -DHEADERS=<list> -P facade_check.cmake
set(inc "")
foreach(d ${PGINC})
  list(APPEND inc -isystem ${d})
endforeach()
foreach(h ${HEADERS})
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/facade_probe.cpp "#include \"${h}\"\n")
  execute_process(
    COMMAND ${CXX} -std=c++23 -E -I${SRC} ${inc} ${CMAKE_CURRENT_BINARY_DIR}/facade_probe.cpp
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${h} does not preprocess alone:\n${err}")
  endif()
  string(FIND "${out}" "libpq-fe.h" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${h} brings in <libpq-fe.h>")
  endif()
endforeach()
