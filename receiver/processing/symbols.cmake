# Symbol files: the store layout's paths (no dependencies) and symbolication from
# PDBs with LLVM 14's native PDB reader (Debian's llvm-14-dev), linked as the one
# shared libLLVM-14.so that llvm-config-14 names: linking the static component
# libraries instead costs minutes of link time and tens of MiB per program.
# Included from receiver/CMakeLists.txt (one include, so the lead's layout can
# take it as it is):
#   crashreporter_receiver_symbol_paths   symbol_paths.h
#   crashreporter_receiver_symbols        pdb_symbols.h (+ the above)
add_library(crashreporter_receiver_symbol_paths STATIC ${CMAKE_CURRENT_LIST_DIR}/symbol_paths.cpp)
target_link_libraries(crashreporter_receiver_symbol_paths PUBLIC crashreporter_receiver_processing)

find_program(LLVM_CONFIG_14 NAMES llvm-config-14 REQUIRED)
execute_process(COMMAND ${LLVM_CONFIG_14} --includedir OUTPUT_VARIABLE llvm14_include OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${LLVM_CONFIG_14} --libdir OUTPUT_VARIABLE llvm14_libdir OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${LLVM_CONFIG_14} --libs --link-shared OUTPUT_VARIABLE llvm14_libs OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX REPLACE "^-l" "" llvm14_library "${llvm14_libs}")
find_library(LLVM14_SHARED NAMES ${llvm14_library} PATHS ${llvm14_libdir} NO_DEFAULT_PATH REQUIRED)

add_library(crashreporter_receiver_symbols STATIC ${CMAKE_CURRENT_LIST_DIR}/pdb_symbols.cpp)
# SYSTEM: LLVM's headers are not written for -Wpedantic.
target_include_directories(crashreporter_receiver_symbols SYSTEM PRIVATE ${llvm14_include})
target_compile_definitions(crashreporter_receiver_symbols PRIVATE
                           __STDC_CONSTANT_MACROS __STDC_FORMAT_MACROS __STDC_LIMIT_MACROS)
target_link_libraries(crashreporter_receiver_symbols PUBLIC crashreporter_receiver_symbol_paths ${LLVM14_SHARED})

# The makers' upload tool (POSIX, libcurl), built beside the receiver.
if(NOT WIN32 AND TARGET CURL::libcurl)
  add_executable(crashreporter-symbols ${CMAKE_CURRENT_LIST_DIR}/../tools/symbols_upload.cpp)
  target_link_libraries(crashreporter-symbols PRIVATE crashreporter_receiver_symbols crashreporter_platform CURL::libcurl)
endif()
