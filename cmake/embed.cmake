# Embeds the browser application into the server library. With QUELT_WEB
# on, web/package.json present and web/node_modules installed (scripts/setup
# runs npm ci), the build runs `npm run build` whenever the app's sources
# change and embeds its output; otherwise it embeds the minimal page in
# web/minimal. The build never installs anything: no network is needed.
#
# Sets QUELT_EMBED_SOURCES (the generated .cpp, added to quelt_server) and
# QUELT_EMBED_DEPENDS (a target the library waits for).

set(_quelt_web "${CMAKE_SOURCE_DIR}/web")
set(_quelt_embed_out "${CMAKE_BINARY_DIR}/generated/embedded_files.cpp")
set(_quelt_embed_gen "${CMAKE_SOURCE_DIR}/cmake/embed_gen.cmake")

find_program(QUELT_NPM_PROGRAM npm)
find_program(QUELT_FLOCK_PROGRAM flock)

# A release build ships the application: it never falls back to the
# minimal page (QUELT_WEB=OFF asks for that page on purpose).
if(CMAKE_BUILD_TYPE STREQUAL "Release" OR CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  set(_quelt_web_required ON)
else()
  set(_quelt_web_required OFF)
endif()

set(_quelt_use_web OFF)
set(_quelt_web_missing "")
if(QUELT_WEB)
  if(NOT EXISTS "${_quelt_web}/package.json")
    set(_quelt_web_missing "web/package.json not found")
  elseif(NOT QUELT_NPM_PROGRAM)
    set(_quelt_web_missing "npm not found")
  elseif(NOT IS_DIRECTORY "${_quelt_web}/node_modules")
    set(_quelt_web_missing "web/node_modules missing (run ./scripts/setup)")
  else()
    set(_quelt_use_web ON)
  endif()
endif()
if(_quelt_web_missing)
  if(_quelt_web_required)
    message(FATAL_ERROR "quelt: ${_quelt_web_missing}; a ${CMAKE_BUILD_TYPE} build embeds the browser "
                        "application (configure with -DQUELT_WEB=OFF for the minimal page)")
  endif()
  message(STATUS "quelt: ${_quelt_web_missing}; embedding the minimal page")
endif()

# Generators other than Ninja do not create the folders of custom outputs.
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/web" "${CMAKE_BINARY_DIR}/generated")

if(_quelt_use_web)
  file(GLOB_RECURSE _quelt_web_sources CONFIGURE_DEPENDS
    "${_quelt_web}/src/*" "${_quelt_web}/public/*")
  file(GLOB _quelt_web_top CONFIGURE_DEPENDS
    "${_quelt_web}/*.json" "${_quelt_web}/*.js" "${_quelt_web}/*.mjs" "${_quelt_web}/*.cjs"
    "${_quelt_web}/*.ts" "${_quelt_web}/index.html")
  set(_quelt_dist "${CMAKE_BINARY_DIR}/web/dist")
  set(_quelt_stamp "${CMAKE_BINARY_DIR}/web/dist.stamp")
  set(_quelt_flock_arg "")
  if(QUELT_FLOCK_PROGRAM)
    set(_quelt_flock_arg "-DFLOCK=${QUELT_FLOCK_PROGRAM}")
  endif()
  add_custom_command(OUTPUT "${_quelt_stamp}"
    COMMAND ${CMAKE_COMMAND} "-DWEB=${_quelt_web}" "-DDIST=${_quelt_dist}" "-DSTAMP=${_quelt_stamp}"
            "-DNPM=${QUELT_NPM_PROGRAM}" ${_quelt_flock_arg} -P "${CMAKE_SOURCE_DIR}/cmake/web_build.cmake"
    DEPENDS ${_quelt_web_sources} ${_quelt_web_top} "${CMAKE_SOURCE_DIR}/cmake/web_build.cmake"
    COMMENT "Building the browser application (npm run build)"
    VERBATIM)
  set(_quelt_embed_dir "${_quelt_dist}")
  set(_quelt_embed_deps "${_quelt_stamp}")
else()
  file(GLOB_RECURSE _quelt_embed_deps CONFIGURE_DEPENDS "${_quelt_web}/minimal/*")
  set(_quelt_embed_dir "${_quelt_web}/minimal")
endif()

add_custom_command(OUTPUT "${_quelt_embed_out}"
  COMMAND ${CMAKE_COMMAND} "-DDIST=${_quelt_embed_dir}" "-DOUT=${_quelt_embed_out}" -P "${_quelt_embed_gen}"
  DEPENDS ${_quelt_embed_deps} "${_quelt_embed_gen}"
  COMMENT "Embedding the browser application"
  VERBATIM)
add_custom_target(quelt_embed DEPENDS "${_quelt_embed_out}")

set(QUELT_EMBED_SOURCES "${_quelt_embed_out}")
set(QUELT_EMBED_DEPENDS quelt_embed)
