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

# Whether layer may include files of layer other.
function(_allowed layer other out)
  set(ok FALSE)
  if(other STREQUAL layer)
    set(ok TRUE)
  else()
    foreach(dep ${QUELT_DEPS_${layer}})
      string(LENGTH "${dep}_" n)
      string(SUBSTRING "${other}" 0 ${n} head)
      if(other STREQUAL dep OR head STREQUAL "${dep}_")
        set(ok TRUE)
        break()
      endif()
    endforeach()
  endif()
  set(${out} ${ok} PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE _files RELATIVE ${SRC} ${SRC}/*.cpp ${SRC}/*.h)
list(SORT _files)
set(_faults "")
foreach(file ${_files})
  _layer_of(${file} layer)
  if(NOT layer)
    continue()
  endif()
  file(STRINGS ${SRC}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" inc "${line}")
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
