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

# qel_library(NAME [UNITY] [SOURCES ...] [HEADERS ...] [DEPS ...]): one
# directory, one library. Without SOURCES it is headers only (an INTERFACE
# library). HEADERS names the target's headers when a directory holds more
# than one target. UNITY compiles SOURCES as one unit where QEL_UNITY is on.
function(qel_library name)
  cmake_parse_arguments(ARG "UNITY" "" "SOURCES;HEADERS;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    qel_warnings(${name})
    if(ARG_UNITY AND QEL_UNITY)
      # One translation unit of all SOURCES: files that instantiate the same
      # templates (the backend call pattern, records, converters) compile
      # them once. Their file-level names must then differ.
      set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
      # GCC takes the included files for headers and warns of a coroutine
      # frame holding a lambda's type, which has no linkage.
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
      endif()
    endif()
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

# Precompiled headers in layers. The first holds the third-party headers most
# files use (Asio and Beast, Boost.JSON, gRPC and protobuf, fmt, the standard
# library); higher layers add the headers of one layer of the tree that many
# files parse again (the generated schema with its client; the logic base, its
# records and converters), which is where most of a logic file's parsing time
# went. Each is made once and reused by every target of its layer; tests take
# a variant that adds GoogleTest.
#
# GCC takes a precompiled header only where every macro defined at its making
# is defined alike, so all targets get the compile definitions and options of
# the libraries whose headers it holds (they only say how those libraries are
# linked); CMake adds -Winvalid-pch, so under QEL_WERROR a mismatch stops the
# build instead of quietly parsing everything again.
set(QEL_PCH_LIBS Boost::json Boost::container Boost::url Boost::system fmt::fmt
    PkgConfig::TOMLPP Threads::Threads)
set(QEL_PCH_HEADERS
  <algorithm> <chrono> <cstdint> <functional> <map> <memory> <mutex> <optional>
  <string> <string_view> <unordered_map> <utility> <variant> <vector>
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
  <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp> <boost/asio/as_tuple.hpp>
  <boost/beast/core.hpp> <boost/beast/http.hpp>
  <boost/json.hpp>
  <fmt/format.h>
  <google/protobuf/message.h> <grpcpp/grpcpp.h>)
# The test programs' own files compile without optimization (the code they
# test keeps the build's): a fifth of a test file's compile time went to
# optimizing test bodies that run once. Their precompiled headers are made
# alike, since GCC takes a header only where __OPTIMIZE__ agrees.
set(QEL_TEST_OPTIMIZE -O0)
# A target that links none of these (text, log, errors: small files) compiles
# faster without reading a precompiled header at all.
set(QEL_PCH_HEAVY gRPC::grpc++ protobuf::libprotobuf Boost::json Boost::url Boost::system)

# The flags every target shares so that any precompiled header fits it, and
# the first layer of headers (third-party only); call once the third-party
# packages are found.
function(qel_setup_pch)
  add_library(qel_pch_flags INTERFACE)
  foreach(lib ${QEL_PCH_LIBS})
    if(TARGET ${lib})
      target_compile_definitions(qel_pch_flags INTERFACE
        $<TARGET_PROPERTY:${lib},INTERFACE_COMPILE_DEFINITIONS>)
      target_compile_options(qel_pch_flags INTERFACE
        $<TARGET_PROPERTY:${lib},INTERFACE_COMPILE_OPTIONS>)
    endif()
  endforeach()
  # gRPC's package compiles its users with -pthread, which defines _REENTRANT.
  target_compile_options(qel_pch_flags INTERFACE -pthread)
  if(QEL_PCH AND CCACHE_PROGRAM)
    target_compile_options(qel_pch_flags INTERFACE -fpch-preprocess)
  endif()
  qel_layer_pch(qel_pch LEVEL 1 ANCHORS ${QEL_PCH_HEAVY}
    LINKS Boost::headers Boost::json Boost::url fmt::fmt gRPC::grpc++ protobuf::libprotobuf)
endfunction()

# qel_layer_pch(NAME LEVEL N ANCHORS target... [LINKS target...] [HEADERS header...]
#               [NO_TEST_VARIANT]):
# a precompiled header of the third-party headers plus HEADERS, the heavy
# headers of one layer of the tree (the generated schema and its client, the
# logic base). Every target that links one of ANCHORS takes it, unless it
# links the anchors of a layer of a higher LEVEL; a test program takes the
# variant NAME_test, which adds GoogleTest. A layer whose tests are too few to
# repay making that variant says NO_TEST_VARIANT: its tests take the highest
# lower layer that has one. Without GoogleTest (a build without tests) no
# variant is made. The header is made by a target of its own that links
# ANCHORS and LINKS, so it sees the same headers at the same paths as its users.
function(qel_layer_pch name)
  cmake_parse_arguments(ARG "NO_TEST_VARIANT" "LEVEL" "ANCHORS;LINKS;HEADERS" ${ARGN})
  set(test_variant FALSE)
  if(TARGET GTest::gtest AND NOT ARG_NO_TEST_VARIANT)
    set(test_variant TRUE)
  endif()
  set_property(GLOBAL APPEND PROPERTY QEL_PCH_LAYERS ${name})
  set_property(GLOBAL PROPERTY QEL_PCH_${name}_LEVEL ${ARG_LEVEL})
  set_property(GLOBAL PROPERTY QEL_PCH_${name}_ANCHORS ${ARG_ANCHORS})
  set_property(GLOBAL PROPERTY QEL_PCH_${name}_TEST ${test_variant})
  if(NOT QEL_PCH)
    return()
  endif()
  set(empty ${CMAKE_BINARY_DIR}/qel_pch.cc)
  if(NOT EXISTS ${empty})
    file(WRITE ${empty} "// The shared precompiled headers are made with this file.\n")
  endif()
  set(variants ${name})
  if(test_variant)
    list(APPEND variants ${name}_test)
  endif()
  foreach(pch ${variants})
    add_library(${pch} STATIC ${empty})
    set_target_properties(${pch} PROPERTIES QEL_PCH_MAKER TRUE)
    target_link_libraries(${pch} PRIVATE qel_pch_flags ${ARG_LINKS})
    foreach(anchor ${ARG_ANCHORS})
      if(TARGET ${anchor})
        target_link_libraries(${pch} PRIVATE ${anchor})
      endif()
    endforeach()
    target_precompile_headers(${pch} PRIVATE ${QEL_PCH_HEADERS} ${ARG_HEADERS})
    qel_warnings(${pch})
  endforeach()
  if(test_variant)
    target_compile_options(${name}_test PRIVATE ${QEL_TEST_OPTIMIZE})
    target_link_libraries(${name}_test PRIVATE GTest::gtest GTest::gmock)
    target_precompile_headers(${name}_test PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endfunction()

# Sets OUT to whether TARGET links, itself or through what it links, one of
# ANCHORS.
function(qel_links_any target out)
  set(anchors ${ARGN})
  set(seen)
  set(queue ${target})
  set(found FALSE)
  while(queue AND NOT found)
    list(POP_FRONT queue t)
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    if(t IN_LIST anchors)
      set(found TRUE)
      break()
    endif()
    get_target_property(imported ${t} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    set(links)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${t} LINK_LIBRARIES)
    endif()
    get_target_property(ilinks ${t} INTERFACE_LINK_LIBRARIES)
    foreach(l ${links} ${ilinks})
      if(l AND NOT l MATCHES "NOTFOUND$")
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" l "${l}")
        list(APPEND queue ${l})
      endif()
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Gives every C++ target under DIR (and its subdirectories) the flags of the
# shared headers and, under QEL_PCH, where it links a heavy library, the
# shared header itself: tests (what links GoogleTest) the test one,
# everything else the other.
function(qel_use_pch dir)
  get_property(layers GLOBAL PROPERTY QEL_PCH_LAYERS)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    get_target_property(maker ${t} QEL_PCH_MAKER)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|EXECUTABLE|OBJECT_LIBRARY)$" OR maker)
      continue()
    endif()
    target_link_libraries(${t} PRIVATE qel_pch_flags)
    get_target_property(links ${t} LINK_LIBRARIES)
    set(is_test FALSE)
    if(links MATCHES "GTest::")
      set(is_test TRUE)
      target_compile_options(${t} PRIVATE ${QEL_TEST_OPTIMIZE})
    endif()
    if(NOT QEL_PCH)
      continue()
    endif()
    # The layer of the highest level whose anchors the target links; for a
    # test, of those that have a test variant.
    set(chosen)
    set(chosen_level 0)
    foreach(layer ${layers})
      get_property(level GLOBAL PROPERTY QEL_PCH_${layer}_LEVEL)
      get_property(anchors GLOBAL PROPERTY QEL_PCH_${layer}_ANCHORS)
      get_property(has_test GLOBAL PROPERTY QEL_PCH_${layer}_TEST)
      if(is_test AND NOT has_test)
        continue()
      endif()
      if(level GREATER chosen_level)
        qel_links_any(${t} linked ${anchors})
        if(linked)
          set(chosen ${layer})
          set(chosen_level ${level})
        endif()
      endif()
    endforeach()
    if(chosen)
      if(is_test)
        target_precompile_headers(${t} REUSE_FROM ${chosen}_test)
      else()
        target_precompile_headers(${t} REUSE_FROM ${chosen})
      endif()
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    qel_use_pch(${sub})
  endforeach()
endfunction()
