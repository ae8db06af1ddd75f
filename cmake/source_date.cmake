# Writes the time that every dated thing of the build carries (jar and ZIP entries, the Maven
# metadata): SOURCE_DATE_EPOCH when set, else the time of the checkout's last commit, else the
# earliest time a jar entry can hold; never the time of the build. The file is rewritten only when
# the time changes, so that what depends on it is rebuilt after a new commit and only then.
#   cmake -DSOURCE_DIR=<checkout> -DOUTPUT=<file> -P source_date.cmake
cmake_minimum_required(VERSION 3.25)
foreach(required IN ITEMS SOURCE_DIR OUTPUT)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "source_date.cmake: ${required} is not set")
  endif()
endforeach()

if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(epoch $ENV{SOURCE_DATE_EPOCH})
  if(NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH is not a number of seconds: ${epoch}")
  endif()
else()
  execute_process(COMMAND git -C ${SOURCE_DIR} log -1 --format=%ct
      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(failed OR NOT epoch MATCHES "^[0-9]+$")
    # No history to go by: the earliest time the jar tool takes, 1980-01-01 00:00:02.
    set(epoch 315532802)
  endif()
endif()
file(CONFIGURE OUTPUT ${OUTPUT} CONTENT "${epoch}\n")
