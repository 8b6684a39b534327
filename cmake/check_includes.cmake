# Checks every #include under SRC against the layer table in TABLE (written
# by CMakeLists.txt: QUELT_LAYERS and QUELT_DEPS_<layer>) and fails naming
# each include a file's layer may not make.
#
#   cmake -DSRC=<src dir> -DTABLE=<layers.cmake> -P check_includes.cmake
#
# A layer is a folder: db_pg is src/db/pg, base is src/base, cmd_quelt is
# src/cmd/quelt. A file belongs to the layer of the longest such folder it
# lies in, and so does the file an include names. That file is found as the
# compiler finds it: a quoted name in the including file's own folder first,
# then on the include path (SRC), with "./" and "../" taken as they stand; a
# quoted name found nowhere is judged as written. A layer may include its
# own files and those of the layers its row names; a name in a row that is a
# layer stands for that layer alone (db_exec is not db_exec_readonly), a
# package that is no layer (db) for every layer below its folder. Includes of
# files outside every layer (a test's own helper) are not checked, and an
# include whose name a macro gives cannot be, so it is refused.
#
# Beyond the table, in every file of a layer: a project header (a file under
# SRC) is included with quotes, never with angle brackets; a header named
# *_testing.h is for tests only; and when the table sets QUELT_PG_CLIENTS,
# the PostgreSQL client's headers (<libpq-fe.h>, however its folder or
# quotes are written) and the headers of QUELT_PG_HEADERS (default db/pg/)
# are only for the layers it names (a package stands for its folders, as in
# a row; an entry with "*", db/*_conn.h, stands for every header its
# pattern matches): above them, libpq is reached through the query engine's
# own types. What an include brings in is followed through every project
# header it includes in turn, and a header that brings in libpq that way is
# refused above them too.
cmake_policy(VERSION 3.25)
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

# Whether layer is one of the layers named in list, or lies in one of the
# packages named there. A name that is a layer stands for that layer alone
# (db_exec is not db_exec_readonly); a name that is no layer (db) stands for
# every layer below its folder.
function(_in_packages layer list out)
  set(ok FALSE)
  foreach(p ${list})
    if(layer STREQUAL p)
      set(ok TRUE)
      break()
    endif()
    if(NOT p IN_LIST QUELT_LAYERS)
      string(LENGTH "${p}_" n)
      string(SUBSTRING "${layer}" 0 ${n} head)
      if(head STREQUAL "${p}_")
        set(ok TRUE)
        break()
      endif()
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
    elseif(h MATCHES "\\*")
      # db/*_conn.h: a "*" stands for any part of the path.
      string(REPLACE "." "\\." re "${h}")
      string(REPLACE "*" ".*" re "${re}")
      if(inc MATCHES "^${re}$")
        set(${out} ${h} PARENT_SCOPE)
        return()
      endif()
    elseif(inc STREQUAL h)
      set(${out} ${h} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

# The file under SRC that the include inc of file names, relative to SRC, as
# the compiler finds it: a quoted name in the including file's folder first,
# then (quoted or angled) on the include path, which is SRC. "" when it is
# no file under SRC (a system or library header).
function(_resolve file inc quoted out)
  set(found "")
  if(quoted)
    get_filename_component(dir "${SRC}/${file}" DIRECTORY)
    if(EXISTS "${dir}/${inc}" AND NOT IS_DIRECTORY "${dir}/${inc}")
      set(found "${dir}/${inc}")
    endif()
  endif()
  if(NOT found AND EXISTS "${SRC}/${inc}" AND NOT IS_DIRECTORY "${SRC}/${inc}")
    set(found "${SRC}/${inc}")
  endif()
  if(found)
    get_filename_component(found "${found}" ABSOLUTE)
    file(RELATIVE_PATH found "${SRC}" "${found}")
    if(found MATCHES "^\\.\\./")
      set(found "")
    endif()
  endif()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# The PostgreSQL client's own headers (libpq-fe.h and those that bring it
# in), however their folder is written.
set(_libpq_re "(^|/)libpq-(fe|events|int)\\.h$")

# Every file's includes, read once: _inc_<id> holds, per include, the form
# (q, a or m for a macro), the name as written and the file it resolves to,
# each as one "form|name|resolved" entry.
file(GLOB_RECURSE _files RELATIVE ${SRC} ${SRC}/*.cpp ${SRC}/*.h)
list(SORT _files)
foreach(file ${_files})
  string(MAKE_C_IDENTIFIER "${file}" id)
  set(entries "")
  file(STRINGS ${SRC}/${file} lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line ${lines})
    if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<([^>]*)>")
      set(form a)
      set(inc "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\"")
      set(form q)
      set(inc "${CMAKE_MATCH_1}")
    else()
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*" "" inc "${line}")
      string(REGEX REPLACE "(//|/\\*).*" "" inc "${inc}")
      string(STRIP "${inc}" inc)
      set(form m)
    endif()
    set(resolved "")
    if(NOT form STREQUAL "m")
      if(form STREQUAL "q")
        _resolve("${file}" "${inc}" TRUE resolved)
      else()
        _resolve("${file}" "${inc}" FALSE resolved)
      endif()
    endif()
    list(APPEND entries "${form}|${inc}|${resolved}")
  endforeach()
  set(_inc_${id} "${entries}")
endforeach()

# Whether the file brings in the PostgreSQL client's header, itself or
# through what it includes, followed as far as it goes: "" when not, else
# the road to it ("db/pg/conn.h > <libpq-fe.h>"). Kept in the global
# property quelt_reach_<id>.
function(_reach file out)
  string(MAKE_C_IDENTIFIER "${file}" id)
  get_property(known GLOBAL PROPERTY quelt_reach_${id} SET)
  if(known)
    get_property(road GLOBAL PROPERTY quelt_reach_${id})
    set(${out} "${road}" PARENT_SCOPE)
    return()
  endif()
  # While the file is followed it brings in nothing: a cycle adds nothing.
  set_property(GLOBAL PROPERTY quelt_reach_${id} "")
  set(road "")
  foreach(e ${_inc_${id}})
    string(REPLACE "|" ";" parts "${e}")
    list(GET parts 1 inc)
    list(GET parts 2 resolved)
    if(resolved)
      _reach("${resolved}" sub)
      if(sub)
        set(road "${resolved} > ${sub}")
      endif()
    elseif(inc MATCHES "${_libpq_re}")
      set(road "<${inc}>")
    endif()
    if(road)
      break()
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY quelt_reach_${id} "${road}")
  set(${out} "${road}" PARENT_SCOPE)
endfunction()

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
  string(MAKE_C_IDENTIFIER "${file}" id)
  foreach(e ${_inc_${id}})
    string(REPLACE "|" ";" parts "${e}")
    list(GET parts 0 form)
    list(GET parts 1 inc)
    list(GET parts 2 resolved)
    if(form STREQUAL "m")
      string(APPEND _faults "  ${file} includes ${inc}, a macro: write the header's name, \"...\" or <...>\n")
      continue()
    endif()
    if(form STREQUAL "a")
      set(shown "<${inc}>")
    else()
      set(shown "\"${inc}\"")
    endif()
    if(inc MATCHES "_testing\\.h$")
      string(APPEND _faults "  ${file} includes ${shown}: a _testing.h header is for tests only\n")
      continue()
    endif()
    if(form STREQUAL "a" AND resolved)
      string(APPEND _faults "  ${file} includes ${shown}: a project header is included with quotes\n")
      continue()
    endif()
    # A quoted name found nowhere is judged as written, on the include path.
    set(target "${resolved}")
    if(NOT resolved)
      if(inc MATCHES "${_libpq_re}")
        if(NOT pg_client)
          string(APPEND _faults "  ${file} includes ${shown}: only ${_pg_clients} use the PostgreSQL client\n")
        endif()
        continue()
      endif()
      if(form STREQUAL "a")
        continue()
      endif()
      set(target "${inc}")
    endif()
    if(NOT pg_client)
      _pg_header(${target} pg)
      if(pg)
        string(APPEND _faults "  ${file} includes ${shown}: only ${_pg_clients} use ${pg}\n")
        continue()
      endif()
    endif()
    _layer_of(${target} other)
    if(other)
      _allowed(${layer} ${other} ok)
      if(NOT ok)
        string(REPLACE ";" " " deps "${QUELT_DEPS_${layer}}")
        string(APPEND _faults "  ${file} includes ${shown}: ${layer} may use ${deps}\n")
        continue()
      endif()
    endif()
    if(resolved AND NOT pg_client)
      _reach(${resolved} road)
      if(road)
        string(APPEND _faults "  ${file} includes ${shown}: it brings in the PostgreSQL client (${road}), which only ${_pg_clients} use\n")
      endif()
    endif()
  endforeach()
endforeach()
if(_faults)
  message(FATAL_ERROR "includes across layers that the table does not allow:\n${_faults}")
endif()
