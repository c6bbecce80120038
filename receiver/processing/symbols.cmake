# Symbol files: the store layout's paths (no dependencies beyond processing) and
# symbolication from PDBs with LLVM 14's native PDB reader (Debian's llvm-14-dev,
# found with llvm-config-14). Included from receiver/CMakeLists.txt (one include,
# so the receiver's layout can take it as it is):
#   crashreporter_receiver_symbol_paths   symbol_paths.h
#   crashreporter_receiver_symbols        pdb_symbols.h (+ the above)
#   crashreporter-symbols                 the makers' upload tool
#
# LLVM is linked from its static component libraries by default: each program
# that reads PDBs grows by about 7 MiB of code, but starts in 0.04 s and 8 MiB,
# where the shared libLLVM-14.so (105 MiB, relocated at every start) takes
# 0.27 s and 55 MiB before any work, and processing starts one process per dump.
# CRASHREPORTER_LLVM_SHARED=ON links the shared library instead (smaller files,
# the same link time).
option(CRASHREPORTER_LLVM_SHARED "Link the shared libLLVM-14.so instead of LLVM's static component libraries" OFF)
add_library(crashreporter_receiver_symbol_paths STATIC ${CMAKE_CURRENT_LIST_DIR}/symbol_paths.cpp)
target_link_libraries(crashreporter_receiver_symbol_paths PUBLIC crashreporter_receiver_processing)

find_program(LLVM_CONFIG_14 NAMES llvm-config-14 REQUIRED)
execute_process(COMMAND ${LLVM_CONFIG_14} --includedir OUTPUT_VARIABLE llvm14_include OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${LLVM_CONFIG_14} --libdir OUTPUT_VARIABLE llvm14_libdir OUTPUT_STRIP_TRAILING_WHITESPACE)
if(CRASHREPORTER_LLVM_SHARED)
  execute_process(COMMAND ${LLVM_CONFIG_14} --libs --link-shared OUTPUT_VARIABLE llvm14_libs OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REGEX REPLACE "^-l" "" llvm14_library "${llvm14_libs}")
  find_library(LLVM14_SHARED NAMES ${llvm14_library} PATHS ${llvm14_libdir} NO_DEFAULT_PATH REQUIRED)
  set(llvm14_link ${LLVM14_SHARED})
else()
  execute_process(COMMAND ${LLVM_CONFIG_14} --link-static --libs debuginfopdb demangle
                  OUTPUT_VARIABLE llvm14_libs OUTPUT_STRIP_TRAILING_WHITESPACE)
  separate_arguments(llvm14_libs)
  set(llvm14_link)
  foreach(flag ${llvm14_libs})
    string(REGEX REPLACE "^-l" "" component ${flag})
    find_library(llvm14_${component} NAMES ${component} PATHS ${llvm14_libdir} NO_DEFAULT_PATH REQUIRED)
    list(APPEND llvm14_link ${llvm14_${component}})
  endforeach()
  # What the components use of the system (llvm-config's list also names Z3 and
  # libxml2, for parts of LLVM the PDB reader does not pull in).
  find_package(ZLIB REQUIRED)
  find_library(TINFO_LIBRARY NAMES tinfo REQUIRED)
  find_package(Threads REQUIRED)
  list(APPEND llvm14_link ZLIB::ZLIB ${TINFO_LIBRARY} ${CMAKE_DL_LIBS} Threads::Threads rt m)
endif()

add_library(crashreporter_receiver_symbols STATIC ${CMAKE_CURRENT_LIST_DIR}/pdb_symbols.cpp)
# SYSTEM: LLVM's headers are not written for -Wpedantic.
target_include_directories(crashreporter_receiver_symbols SYSTEM PRIVATE ${llvm14_include})
target_compile_definitions(crashreporter_receiver_symbols PRIVATE
                           __STDC_CONSTANT_MACROS __STDC_FORMAT_MACROS __STDC_LIMIT_MACROS)
target_link_libraries(crashreporter_receiver_symbols PUBLIC crashreporter_receiver_symbol_paths ${llvm14_link})

# The makers' upload tool (POSIX, libcurl), built beside the receiver.
if(NOT WIN32 AND TARGET CURL::libcurl)
  add_executable(crashreporter-symbols ${CMAKE_CURRENT_LIST_DIR}/../tools/symbols_upload.cpp)
  target_link_libraries(crashreporter-symbols PRIVATE crashreporter_receiver_symbols crashreporter_platform CURL::libcurl)
endif()
