# Builds a jar from a list of entries, in a fixed order and with a fixed time for every entry, so
# that the same inputs give the same jar.
#   cmake -DJAR=<jar tool> -DOUTPUT=<file.jar> -DENTRIES=<list file> [-DMANIFEST=<file>]
#         -DSOURCE_DATE_FILE=<file written by source_date.cmake> -P make_jar.cmake
# The list file holds one entry a line, its fields separated by tabs:
#   file    <entry>  <path>   the file at <path>, as <entry>
#   tree    <prefix> <dir>    every file under <dir>, under <prefix> ("." for the top)
#   sha256  <entry>  <path>   "<hex>  <file name>", the SHA-256 of <path> as sha256sum writes it
# The entries' time is the one in SOURCE_DATE_FILE (the last commit's, see source_date.cmake), so
# that it never depends on when the build ran.
cmake_minimum_required(VERSION 3.25)
foreach(required IN ITEMS JAR OUTPUT ENTRIES SOURCE_DATE_FILE)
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

file(STRINGS ${SOURCE_DATE_FILE} epoch LIMIT_COUNT 1)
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
