# zlib for a library of this project. On Windows: Debian's mingw-w64 zlib as a
# static archive (never its libz.dll.a import library), so that the program
# still needs no DLL beside the system's own.
function(link_zlib target)
  if(WIN32)
    find_library(ZLIB_STATIC_LIBRARY NAMES libz.a REQUIRED)
    find_path(ZLIB_STATIC_INCLUDE_DIR zlib.h REQUIRED)
    target_include_directories(${target} PRIVATE ${ZLIB_STATIC_INCLUDE_DIR})
    target_link_libraries(${target} PUBLIC ${ZLIB_STATIC_LIBRARY})
  else()
    find_package(ZLIB REQUIRED)
    target_link_libraries(${target} PUBLIC ZLIB::ZLIB)
  endif()
endfunction()
