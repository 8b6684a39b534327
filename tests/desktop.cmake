# quelt-desktop under Xvfb: the window loads its server child's page. Skipped
# (exit 77) when Xvfb or the programs are missing.
if(TARGET quelt-desktop)
  foreach(mode fake refused restore real nochild layout)
    add_test(NAME desktop.smoke.${mode}
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/desktop/smoke.sh ${mode}
        $<TARGET_FILE_DIR:quelt-desktop> ${CMAKE_CURRENT_SOURCE_DIR}/desktop)
    # One display at a time: concurrent "xvfb-run -a" can pick the same one.
    set_tests_properties(desktop.smoke.${mode} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600 RESOURCE_LOCK xvfb)
  endforeach()
  # A locked Secret Service: the splash while quelt waits for the unlock
  # prompt, and what a dismissed prompt leaves (tests/desktop/keyring.sh).
  add_test(NAME desktop.keyring
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/desktop/keyring.sh $<TARGET_FILE_DIR:quelt-desktop>
      ${CMAKE_CURRENT_SOURCE_DIR}/desktop)
  set_tests_properties(desktop.keyring PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600 RESOURCE_LOCK xvfb)
  # Keys typed while the window waits for its server and while its editor
  # loads, under CPU load, all reach the editor in order. It alone: its busy
  # loops take every processor and would starve the tests beside it.
  add_test(NAME desktop.typing
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/desktop/typing.sh $<TARGET_FILE_DIR:quelt-desktop>
      ${CMAKE_CURRENT_SOURCE_DIR}/desktop)
  set_tests_properties(desktop.typing PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 1800 RESOURCE_LOCK xvfb RUN_SERIAL TRUE)
endif()
