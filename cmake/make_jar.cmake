# Builds a jar from a list of entries, in a fixed order and with a fixed time for every entry, so
# that the same inputs give the same jar.
#   cmake -DJAR=<jar tool> -DOUTPUT=<file.jar> -DENTRIES=<list file> [-DMANIFEST=<file>]
#         -DSOURCE_DIR=<checkout> -P make_jar.cmake
# The list file holds one entry a line, its fields separated by tabs:
#   file    <entry>  <path>   the file at <path>, as <entry>
#   tree    <prefix> <dir>    every file under <dir>, under <prefix> ("." for the top)
#   sha256  <entry>  <path>   "<hex>  <file name>", the SHA-256 of <path> as sha256sum writes it
# The entries' time is SOURCE_DATE_EPOCH when set, else the time of the checkout's last commit, so
# that it never depends on when the build ran.
cmake_minimum_required(VERSION 3.25)
foreach(required IN ITEMS JAR OUTPUT ENTRIES SOURCE_DIR)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "make_jar.cmake: ${required} is not set")
  endif()
endforeach()

set(root ${OUTPUT}.d)
file(REMOVE_RECURSE ${root})
file(REMOVE ${OUTPUT})
file(MAKE_DIRECTORY ${root})

file(STRINGS ${ENTRIES} lines)
set(names)
foreach(line IN LISTS lines)
  string(REPLACE "\t" ";" fields "${line}")
  list(LENGTH fields count)
  if(NOT count EQUAL 3)
    message(FATAL_ERROR "${ENTRIES}: not three tab-separated fields: ${line}")
  endif()
  list(GET fields 0 kind)
  list(GET fields 1 entry)
  list(GET fields 2 path)
  if(kind STREQUAL "file")
    configure_file(${path} ${root}/${entry} COPYONLY)
    list(APPEND names ${entry})
  elseif(kind STREQUAL "tree")
    file(GLOB_RECURSE found RELATIVE ${path} ${path}/*)
    foreach(relative IN LISTS found)
      if(entry STREQUAL ".")
        set(name ${relative})
      else()
        set(name ${entry}/${relative})
      endif()
      configure_file(${path}/${relative} ${root}/${name} COPYONLY)
      list(APPEND names ${name})
    endforeach()
  elseif(kind STREQUAL "sha256")
    file(SHA256 ${path} hash)
    cmake_path(GET path FILENAME file_name)
    file(WRITE ${root}/${entry} "${hash}  ${file_name}\n")
    list(APPEND names ${entry})
  else()
    message(FATAL_ERROR "${ENTRIES}: unknown kind ${kind}")
  endif()
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)

if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(epoch $ENV{SOURCE_DATE_EPOCH})
else()
  execute_process(COMMAND git -C ${SOURCE_DIR} log -1 --format=%ct
      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(failed OR NOT epoch MATCHES "^[0-9]+$")
    set(epoch 315532802) # no history to go by: the earliest time a zip entry can hold, 1980-01-01
  endif()
endif()
# string(TIMESTAMP) reads SOURCE_DATE_EPOCH in place of the clock.
set(ENV{SOURCE_DATE_EPOCH} ${epoch})
string(TIMESTAMP date "%Y-%m-%dT%H:%M:%SZ" UTC)

# The names go through an argument file: the javadoc jar has more of them than a command line likes.
set(arguments --create --file ${OUTPUT} --date=${date})
if(DEFINED MANIFEST)
  list(APPEND arguments --manifest ${MANIFEST})
endif()
list(APPEND arguments ${names})
set(argument_text "")
foreach(argument IN LISTS arguments)
  string(APPEND argument_text "\"${argument}\"\n")
endforeach()
file(WRITE ${OUTPUT}.arguments "${argument_text}")
execute_process(COMMAND ${JAR} @${OUTPUT}.arguments WORKING_DIRECTORY ${root} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "jar failed for ${OUTPUT}")
endif()
