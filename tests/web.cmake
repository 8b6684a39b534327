# The browser application's tests, run by ctest like every other test:
#   web.unit        vitest on the pure modules (npm test in web/)
#   web.check       svelte-check: the TypeScript and Svelte sources type-check
#   web.build       a production build of the app into the build tree
#   web.e2e.smoke   playwright-core with Debian's chromium against that build,
#                   served by a small static server with a scripted API
#   web.e2e.editor  the editor module in that build
#   web.e2e.files   file tabs, the Explorer and the schema browser
#   web.e2e.quelt   the same browser against the real quelt and the test cluster
#                   (also web.e2e.quelt-views, quelt-dialogs and quelt-data)
# All need web/node_modules (scripts/setup runs npm ci). They are registered
# whenever node and npm are found, so installing the modules after configuring
# changes nothing: without them the tests fail and say so.

set(QUELT_WEB_DIR ${CMAKE_SOURCE_DIR}/web)

if(EXISTS ${QUELT_WEB_DIR}/package.json)
  find_program(QUELT_NPM npm)
  find_program(QUELT_NODE node)
  if(QUELT_NPM AND QUELT_NODE)
    add_test(NAME web.unit COMMAND ${QUELT_NPM} test --silent WORKING_DIRECTORY ${QUELT_WEB_DIR})
    set_tests_properties(web.unit PROPERTIES TIMEOUT 900)

    # Warnings fail it as errors do: the sources check clean today.
    add_test(NAME web.check
      COMMAND ${QUELT_NODE} node_modules/svelte-check/bin/svelte-check
              --tsconfig ./tsconfig.json --output human --fail-on-warnings
      WORKING_DIRECTORY ${QUELT_WEB_DIR})
    set_tests_properties(web.check PROPERTIES TIMEOUT 900)

    set(QUELT_WEB_TEST_DIST ${CMAKE_BINARY_DIR}/web-test-dist)
    add_test(NAME web.build
      COMMAND ${QUELT_NODE} node_modules/vite/bin/vite.js build --logLevel warn
              --outDir ${QUELT_WEB_TEST_DIST} --emptyOutDir
      WORKING_DIRECTORY ${QUELT_WEB_DIR})
    set_tests_properties(web.build PROPERTIES TIMEOUT 900 FIXTURES_SETUP quelt_web_dist)

    # Browser tests against that build, served with a scripted API.
    function(quelt_web_e2e name script)
      add_test(NAME web.e2e.${name}
        COMMAND ${QUELT_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/${script}
        WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
      set_tests_properties(web.e2e.${name} PROPERTIES
        TIMEOUT 900
        FIXTURES_REQUIRED quelt_web_dist
        ENVIRONMENT "QUELT_WEB_DIST=${QUELT_WEB_TEST_DIST}"
        SKIP_RETURN_CODE 77)
    endfunction()
    quelt_web_e2e(smoke smoke.test.mjs)
    # The core views (connections, settings, log, keys, session restore).
    quelt_web_e2e(views views.test.mjs)
    # File tabs, the Explorer's trees and the schema browser.
    quelt_web_e2e(files files.test.mjs)
    # History, Activity, Top queries, plan, AI settings, generate bar, MCP,
    # account, share and the terminal, with the secrets they must not keep.
    quelt_web_e2e(dialogs dialogs.test.mjs)
    # The editor module: languages, completion, palette, pickers, input box,
    # go-to-line and context menu.
    quelt_web_e2e(editor editor.test.mjs)

    # Against the real program and the test cluster (the QUELT_TEST_PG*
    # variables scripts/test exports); skipped without them.
    option(QUELT_E2E_QUELT "run the browser tests against the real quelt" ON)
    if(TARGET quelt AND QUELT_E2E_QUELT)
      # quelt-data: cell edits kept byte for byte, and a large export saved whole.
      # quelt-guard: a production connection asks before every text that writes.
      # quelt-truth: durations, a failed statement, entries of one address and a
      # failed schema refresh, as the page shows them.
      foreach(name quelt quelt-views quelt-dialogs quelt-data quelt-guard quelt-truth)
        add_test(NAME web.e2e.${name}
          COMMAND ${QUELT_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/${name}.test.mjs
          WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
        set_tests_properties(web.e2e.${name} PROPERTIES
          TIMEOUT 900
          ENVIRONMENT "QUELT_BIN=$<TARGET_FILE:quelt>"
          SKIP_RETURN_CODE 77)
      endforeach()
    endif()
  endif()
endif()
