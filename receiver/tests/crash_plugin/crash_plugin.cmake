# The test plug-in, its host and real minidumps of its crashes under Wine, made by
# build_crashes.sh into ${CMAKE_BINARY_DIR}/crash_plugin (clang and lld for the
# mingw target, Wine). Two test fixtures, so that tests that only need the DLL and
# its PDB do not wait for Wine:
#   crash_plugin_binaries  the DLL (1.0, 1.1, 1.2) with PDBs and the host
#   crash_plugin_dumps     the dumps as well
set(CRASH_PLUGIN_DIR ${CMAKE_BINARY_DIR}/crash_plugin)
set(crash_plugin_script ${CMAKE_CURRENT_LIST_DIR}/build_crashes.sh)
add_test(NAME crash_plugin_binaries COMMAND ${crash_plugin_script} ${CRASH_PLUGIN_DIR} --binaries-only)
set_tests_properties(crash_plugin_binaries PROPERTIES FIXTURES_SETUP crash_plugin_binaries TIMEOUT 300)
add_test(NAME crash_plugin_dumps COMMAND ${crash_plugin_script} ${CRASH_PLUGIN_DIR})
# Rebuilds the same binaries (-Brepro: same bytes) before making the dumps.
set_tests_properties(crash_plugin_dumps PROPERTIES FIXTURES_SETUP crash_plugin_dumps
                     TIMEOUT 900 RESOURCE_LOCK crash_plugin)
set_tests_properties(crash_plugin_binaries PROPERTIES RESOURCE_LOCK crash_plugin)
# The same by hand: cmake --build build/native --target crash_plugin_dumps
add_custom_target(crash_plugin_dumps COMMAND ${crash_plugin_script} ${CRASH_PLUGIN_DIR} USES_TERMINAL)
