# Runs clang-tidy, with the project's .clang-tidy, over some of a build's files; fails on any finding.
#   cmake -DCLANG_TIDY=<clang-tidy> -DBUILD_DIR=<build with compile_commands.json> -DSOURCE_DIR=<top>
#         "-DFILES=<file;...>" ["-DDROP_FLAGS=<flag;...>"] ["-DEXTRA_ARGS=<arg;...>"] -P run_clang_tidy.cmake
# DROP_FLAGS are compiler flags clang does not know (mingw's own), taken out of a copy of the
# compilation database; EXTRA_ARGS go to clang as they are (for example the cross compiler's
# include folders, which clang does not find by itself).
cmake_minimum_required(VERSION 3.25)
foreach(required CLANG_TIDY BUILD_DIR SOURCE_DIR FILES)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "run_clang_tidy.cmake: ${required} is not set")
  endif()
endforeach()

set(database_dir ${BUILD_DIR})
if(DROP_FLAGS)
  file(READ ${BUILD_DIR}/compile_commands.json database)
  foreach(flag IN LISTS DROP_FLAGS)
    string(REPLACE " ${flag}" "" database "${database}")
  endforeach()
  # A copy of its own for each run, as the runs go side by side.
  string(MD5 run_name "${FILES}")
  set(database_dir ${BUILD_DIR}/clang-tidy/${run_name})
  file(WRITE ${database_dir}/compile_commands.json "${database}")
endif()

set(arguments --quiet -p ${database_dir} "--header-filter=^${SOURCE_DIR}/(include|internal|natives|thread_state|tests|windows|winstub)/")
foreach(argument IN LISTS EXTRA_ARGS)
  list(APPEND arguments "--extra-arg=${argument}")
endforeach()

set(failed)
foreach(file IN LISTS FILES)
  execute_process(COMMAND ${CLANG_TIDY} ${arguments} ${SOURCE_DIR}/${file}
      RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    list(APPEND failed ${file})
    message("${out}")
  endif()
endforeach()
list(LENGTH FILES count)
if(failed)
  string(REPLACE ";" ", " failed "${failed}")
  message(FATAL_ERROR "clang-tidy found something in: ${failed}")
endif()
message(STATUS "clang-tidy: nothing found in ${count} files")
