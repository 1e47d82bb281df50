# Small helpers shared by every folder's CMakeLists.txt.

# vexa_library(<name> [SHARED|STATIC] LIBS <deps...>)
# Builds <folder>/src/*.cpp into one library with <folder>/include as its public headers.
function(vexa_library name)
  cmake_parse_arguments(A "SHARED;STATIC" "" "LIBS;PRIVATE_LIBS" ${ARGN})
  file(GLOB_RECURSE _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  if(A_STATIC)
    add_library(${name} STATIC ${_src})
  else()
    add_library(${name} SHARED ${_src})
  endif()
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_LIBS} PRIVATE ${A_PRIVATE_LIBS})
endfunction()

# vexa_test_dir(<name> LIBS <deps...>)
# One test program per folder under tests/: every *_test.cpp in it, run through CTest.
function(vexa_test_dir name)
  cmake_parse_arguments(A "" "TIMEOUT" "LIBS;PROPERTIES" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*_test.c)
  add_executable(test_${name} ${_src})
  target_link_libraries(test_${name} PRIVATE vexa_test_main ${A_LIBS} GTest::gtest GTest::gmock)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS ${name} ${A_PROPERTIES})
endfunction()

# Adds every subfolder of the current folder that has a CMakeLists.txt, so a new
# tool, benchmark or fuzz area joins without editing its parent.
function(vexa_add_subdirectories)
  file(GLOB _dirs LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(d ${_dirs})
    if(IS_DIRECTORY ${d} AND EXISTS ${d}/CMakeLists.txt)
      add_subdirectory(${d})
    endif()
  endforeach()
endfunction()
