# The capture library under Wine (Windows build): build_capture.sh makes the test
# plug-ins, the host that writes no dump and the WER checker into build/capture,
# then test_capture.py runs them. The uploader's part uses the .exe of this build
# and the native build's receiver, processor and symbols tool (built first by
# scripts/test.sh); without them it skips itself.
set(CAPTURE_DIR ${CMAKE_SOURCE_DIR}/build/capture)
add_test(NAME capture_binaries COMMAND ${CMAKE_SOURCE_DIR}/capture/tests/build_capture.sh ${CAPTURE_DIR})
set_tests_properties(capture_binaries PROPERTIES FIXTURES_SETUP capture_binaries TIMEOUT 300)
add_test(NAME capture_wine COMMAND ${Python3_EXECUTABLE} -m unittest -v test_capture
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/capture/tests)
set_tests_properties(capture_wine PROPERTIES FIXTURES_REQUIRED capture_binaries TIMEOUT 900
  ENVIRONMENT "CAPTURE_DIR=${CAPTURE_DIR};CRASHREPORTER_PROGRAM=windows;CRASHREPORTER_BUILD=${CMAKE_BINARY_DIR};CRASHREPORTER_RECEIVER=${CMAKE_SOURCE_DIR}/build/native/bin/crashreporter-receiver")
