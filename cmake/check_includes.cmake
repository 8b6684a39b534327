# Checks every #include "..." under SRC against the layer table in TABLE
# (written by CMakeLists.txt: QUELT_LAYERS and QUELT_DEPS_<layer>) and fails
# naming each include a file's layer may not make.
#
#   cmake -DSRC=<src dir> -DTABLE=<layers.cmake> -P check_includes.cmake
#
# A layer is a folder: db_pg is src/db/pg, base is src/base. A file belongs to
# the layer of the longest such folder it lies in, and so does the file an
# include names (its path is relative to src/). A layer may include its own
# files and those of the layers its row names; a package named in a row
# (db) stands for every layer below its folder (db_pg, db_session, ...).
# Includes of files outside every layer (a test's own helper) are not
# checked.
#
# Beyond the table, in every file of a layer: a project header (a file under
# SRC) is included with quotes, never with angle brackets; a header named
# *_testing.h is for tests only; and when the table sets QUELT_PG_CLIENTS,
# the PostgreSQL client's header <libpq-fe.h> and the files of db/pg are
# only for the layers it names (a package stands for its folders, as in a
# row): above them, libpq is reached through the query engine's own types.
if(NOT SRC OR NOT TABLE)
  message(FATAL_ERROR "check_includes: give -DSRC=<dir> and -DTABLE=<file>")
endif()
get_filename_component(SRC "${SRC}" ABSOLUTE)
include(${TABLE})

# The folders of the layers, longest first so that the first match is the
# deepest.
set(_dirs "")
foreach(layer ${QUELT_LAYERS})
  string(REPLACE "_" "/" dir ${layer})
  list(APPEND _dirs ${dir})
endforeach()
list(SORT _dirs COMPARE STRING ORDER DESCENDING)

# The layer whose folder holds path (relative to SRC), or "" when none does.
function(_layer_of path out)
  foreach(dir ${_dirs})
    string(LENGTH "${dir}/" n)
    string(SUBSTRING "${path}" 0 ${n} head)
    if(head STREQUAL "${dir}/")
      string(REPLACE "/" "_" layer ${dir})
      set(${out} ${layer} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

# Whether layer lies in one of the packages or layers named in list.
function(_in_packages layer list out)
  set(ok FALSE)
  foreach(p ${list})
    string(LENGTH "${p}_" n)
    string(SUBSTRING "${layer}" 0 ${n} head)
    if(layer STREQUAL p OR head STREQUAL "${p}_")
      set(ok TRUE)
      break()
    endif()
  endforeach()
  set(${out} ${ok} PARENT_SCOPE)
endfunction()

# Whether layer may include files of layer other.
function(_allowed layer other out)
  if(other STREQUAL layer)
    set(${out} TRUE PARENT_SCOPE)
  else()
    _in_packages(${other} "${QUELT_DEPS_${layer}}" ok)
    set(${out} ${ok} PARENT_SCOPE)
  endif()
endfunction()

string(REPLACE ";" " " _pg_clients "${QUELT_PG_CLIENTS}")
if(DEFINED QUELT_PG_CLIENTS AND NOT DEFINED QUELT_PG_HEADERS)
  set(QUELT_PG_HEADERS db/pg/)
endif()

# The entry of QUELT_PG_HEADERS that inc (relative to SRC) is, or "".
function(_pg_header inc out)
  foreach(h ${QUELT_PG_HEADERS})
    if(h MATCHES "/$")
      string(LENGTH "${h}" n)
      string(SUBSTRING "${inc}" 0 ${n} head)
      if(head STREQUAL h)
        string(REGEX REPLACE "/$" "" name "${h}")
        set(${out} ${name} PARENT_SCOPE)
        return()
      endif()
    elseif(inc STREQUAL h)
      set(${out} ${h} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()
file(GLOB_RECURSE _files RELATIVE ${SRC} ${SRC}/*.cpp ${SRC}/*.h)
list(SORT _files)
set(_faults "")
foreach(file ${_files})
  _layer_of(${file} layer)
  if(NOT layer)
    continue()
  endif()
  set(pg_client TRUE)
  if(DEFINED QUELT_PG_CLIENTS)
    _in_packages(${layer} "${QUELT_PG_CLIENTS}" pg_client)
  endif()
  file(STRINGS ${SRC}/${file} angled REGEX "^[ \t]*#[ \t]*include[ \t]*<")
  foreach(line ${angled})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*<([^>]*)>.*" "\\1" inc "${line}")
    if(EXISTS ${SRC}/${inc} AND NOT IS_DIRECTORY ${SRC}/${inc})
      string(APPEND _faults "  ${file} includes <${inc}>: a project header is included with quotes\n")
    elseif(inc STREQUAL "libpq-fe.h" AND NOT pg_client)
      string(APPEND _faults "  ${file} includes <${inc}>: only ${_pg_clients} use the PostgreSQL client\n")
    endif()
    if(inc MATCHES "_testing\\.h$")
      string(APPEND _faults "  ${file} includes <${inc}>: a _testing.h header is for tests only\n")
    endif()
  endforeach()
  file(STRINGS ${SRC}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" inc "${line}")
    if(inc MATCHES "_testing\\.h$")
      string(APPEND _faults "  ${file} includes \"${inc}\": a _testing.h header is for tests only\n")
      continue()
    endif()
    if(NOT pg_client)
      _pg_header(${inc} pg)
      if(pg)
        string(APPEND _faults "  ${file} includes \"${inc}\": only ${_pg_clients} use ${pg}\n")
        continue()
      endif()
    endif()
    _layer_of(${inc} other)
    if(NOT other)
      continue()
    endif()
    _allowed(${layer} ${other} ok)
    if(NOT ok)
      string(REPLACE ";" " " deps "${QUELT_DEPS_${layer}}")
      string(APPEND _faults "  ${file} includes \"${inc}\": ${layer} may use ${deps}\n")
    endif()
  endforeach()
endforeach()
if(_faults)
  message(FATAL_ERROR "includes across layers that the table does not allow:\n${_faults}")
endif()
