# The house's layout and lint checks, as tests (`ctest --preset host -R '^style\.'`):
#   style.format          every C++ file of the project is laid out as .clang-format says
#   style.tidy.config     every check .clang-tidy turns off says why
#   style.tidy.<group>.<file>  clang-tidy finds nothing in the file (groups: on the host the library,
#                         the stand-in and the native tests; in mingw64 the library for Windows and
#                         the wine program)
# Include this file at the end of a build's setup, once its targets exist.
option(VELMARCH_STYLE_CHECKS "Add the format and lint checks to the tests" ON)
if(NOT VELMARCH_STYLE_CHECKS OR NOT BUILD_TESTING)
  return()
endif()
find_program(VELMARCH_CLANG_TIDY NAMES clang-tidy clang-tidy-14 DOC "clang-tidy for the style.tidy tests")
if(NOT VELMARCH_CLANG_TIDY)
  message(FATAL_ERROR "clang-tidy was not found (Debian: apt-get install clang-tidy), or set VELMARCH_STYLE_CHECKS=OFF")
endif()

# The C++ sources of `targets`, relative to the top of the project.
function(velmarch_sources_of result)
  set(files)
  foreach(target IN LISTS ARGN)
    get_target_property(sources ${target} SOURCES)
    get_target_property(folder ${target} SOURCE_DIR)
    foreach(source IN LISTS sources)
      if(source MATCHES "\\.cpp$")
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${folder} OUTPUT_VARIABLE path)
        cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
        list(APPEND files ${path})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES files)
  set(${result} ${files} PARENT_SCOPE)
endfunction()

# style.tidy.<group>.<file> for each source of `targets`, one test a file so that they run side by
# side; the other arguments are run_clang_tidy.cmake's.
function(velmarch_tidy_tests group)
  cmake_parse_arguments(PARSE_ARGV 1 tidy "" "" "TARGETS;DROP_FLAGS;EXTRA_ARGS")
  velmarch_sources_of(files ${tidy_TARGETS})
  foreach(file IN LISTS files)
    cmake_path(GET file STEM name)
    add_test(NAME style.tidy.${group}.${name}
        COMMAND ${CMAKE_COMMAND} -DCLANG_TIDY=${VELMARCH_CLANG_TIDY} -DBUILD_DIR=${CMAKE_BINARY_DIR}
            -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DFILES=${file} "-DDROP_FLAGS=${tidy_DROP_FLAGS}"
            "-DEXTRA_ARGS=${tidy_EXTRA_ARGS}" -P ${PROJECT_SOURCE_DIR}/cmake/run_clang_tidy.cmake)
  endforeach()
endfunction()

if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  if(NOT CMAKE_SIZEOF_VOID_P EQUAL 8)
    return()  # the 64-bit build lints the same files
  endif()
  # clang takes the target from the cross compiler's name, but does not find its C++ headers, and
  # does not know the flag CMake gives mingw for hidden inline functions. GCC's own folder of
  # intrinsics is left out: clang has its own.
  set(include_args)
  foreach(folder IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
    if(folder MATCHES "/c\\+\\+" OR NOT folder MATCHES "/lib/gcc/")
      list(APPEND include_args -isystem${folder})
    endif()
  endforeach()
  velmarch_tidy_tests(windows TARGETS Velmarch velmarch_wine_test
      DROP_FLAGS -fno-keep-inline-dllexport EXTRA_ARGS ${include_args})
else()
  add_test(NAME style.format COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-format.sh)
  add_test(NAME style.tidy.config
      COMMAND ${CMAKE_COMMAND} -DCONFIG=${PROJECT_SOURCE_DIR}/.clang-tidy -P ${PROJECT_SOURCE_DIR}/cmake/check_tidy_config.cmake)
  velmarch_tidy_tests(library TARGETS velmarch_core)
  velmarch_tidy_tests(standin TARGETS winstub winstub_jni Velmarch)
  # Every native test program, so that a new one is linted without being listed here.
  get_property(test_targets DIRECTORY ${PROJECT_SOURCE_DIR}/tests PROPERTY BUILDSYSTEM_TARGETS)
  set(test_programs)
  foreach(target IN LISTS test_targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND test_programs ${target})
    endif()
  endforeach()
  velmarch_tidy_tests(tests TARGETS ${test_programs})
endif()
