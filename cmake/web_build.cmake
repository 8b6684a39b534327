# Builds the browser application (npm run build in web/) and copies its
# output to DIST in the build tree, then touches STAMP. Build trees share the
# one web/dist, so the build and the copy run under a lock.
# Run in script mode: cmake -DWEB=<web dir> -DDIST=<dir> -DSTAMP=<file>
#   -DNPM=<npm> [-DFLOCK=<flock>] -P web_build.cmake
cmake_minimum_required(VERSION 3.25)
set(tmp "${DIST}.tmp")
set(script "\"${NPM}\" run build && rm -rf \"${tmp}\" && cp -R dist \"${tmp}\"")
if(FLOCK)
  set(cmd "${FLOCK}" "${WEB}/node_modules/.quelt-build.lock" sh -c "${script}")
else()
  set(cmd sh -c "${script}")
endif()
execute_process(COMMAND ${cmd} WORKING_DIRECTORY "${WEB}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "web build failed (npm run build in ${WEB}): ${rc}")
endif()
if(NOT EXISTS "${tmp}/index.html")
  message(FATAL_ERROR "web build produced no dist/index.html")
endif()
file(REMOVE_RECURSE "${DIST}")
file(RENAME "${tmp}" "${DIST}")
file(TOUCH "${STAMP}")
