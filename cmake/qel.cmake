# Helpers shared by every target of the project.

# Warnings on our own code (never on generated code); errors under QEL_WERROR.
function(qel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(QEL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# qel_include_root(TARGET [HEADERS ...]): gives TARGET an include root of its
# own, ${CMAKE_BINARY_DIR}/include/TARGET, holding links to its headers under
# their paths from the top of the source tree, so `#include "framework/rest/server.h"`
# keeps its spelling while a target sees only its own headers and those of
# what it links: an include of anything else is "file not found".
#
# Without HEADERS the target's headers are every `.h` of the current
# directory and of its subdirectories that are no directory of their own (no
# CMakeLists.txt), e.g. `middleware/`, `testing/`. Re-configuring picks up
# added and removed headers; the build re-configures by itself when they change.
function(qel_include_root target)
  cmake_parse_arguments(ARG "" "" "HEADERS" ${ARGN})
  set(src ${CMAKE_CURRENT_SOURCE_DIR})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  if(ARG_HEADERS)
    set(headers ${ARG_HEADERS})
  else()
    file(GLOB_RECURSE found CONFIGURE_DEPENDS RELATIVE ${src} ${src}/*.h)
    set(headers)
    foreach(h ${found})
      # A header below a directory with a CMakeLists.txt of its own belongs
      # to that directory's target.
      get_filename_component(dir ${h} DIRECTORY)
      set(owned_below FALSE)
      while(dir)
        if(EXISTS ${src}/${dir}/CMakeLists.txt)
          set(owned_below TRUE)
          break()
        endif()
        get_filename_component(dir ${dir} DIRECTORY)
      endwhile()
      if(NOT owned_below)
        list(APPEND headers ${h})
      endif()
    endforeach()
  endif()

  set(wanted)
  foreach(h ${headers})
    set(link ${root}/${rel}/${h})
    list(APPEND wanted ${link})
    set(points_to "")
    if(IS_SYMLINK ${link})
      file(READ_SYMLINK ${link} points_to)
    endif()
    if(NOT points_to STREQUAL "${src}/${h}")
      get_filename_component(link_dir ${link} DIRECTORY)
      file(MAKE_DIRECTORY ${link_dir})
      file(CREATE_LINK ${src}/${h} ${link} SYMBOLIC)
    endif()
  endforeach()
  # A header removed from the target leaves the root with it.
  file(GLOB_RECURSE present LIST_DIRECTORIES false ${root}/*)
  foreach(link ${present})
    if(NOT link IN_LIST wanted)
      file(REMOVE ${link})
    endif()
  endforeach()
  file(MAKE_DIRECTORY ${root})

  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()

# qel_library(NAME [SOURCES ...] [HEADERS ...] [DEPS ...]): one directory, one
# library. Without SOURCES it is headers only (an INTERFACE library). HEADERS
# names the target's headers when a directory holds more than one target.
function(qel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;HEADERS;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    qel_warnings(${name})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  qel_include_root(${name} HEADERS ${ARG_HEADERS})
endfunction()

# qel_test(NAME SOURCES ... [DEPS ...]): a GoogleTest program registered with
# ctest. It sees the headers of what it links, nothing else.
function(qel_test name)
  if(NOT QEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  qel_warnings(${name})
  gtest_discover_tests(${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                       DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()

# Adds each listed subdirectory that has a CMakeLists.txt of its own.
function(qel_add_subdirs)
  foreach(dir ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
