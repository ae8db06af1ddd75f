# Zips the package: installs the build into a folder of its own and writes that folder as a ZIP
# whose entries carry the time in SOURCE_DATE_FILE, in a fixed order and with fixed modes
# (ZipFolder.java), so that the same commit gives the same bytes wherever and whenever it is built.
#   cmake -DBUILD_DIR=<build> -DTOP=<folder name in the ZIP> -DOUTPUT=<file.zip> -DJAVA=<java>
#         -DSOURCE_DATE_FILE=<file written by source_date.cmake> -P make_zip.cmake
cmake_minimum_required(VERSION 3.25)
foreach(required IN ITEMS BUILD_DIR TOP OUTPUT JAVA SOURCE_DATE_FILE)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "make_zip.cmake: ${required} is not set")
  endif()
endforeach()

set(stage ${BUILD_DIR}/zip-stage)
file(REMOVE_RECURSE ${stage})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${stage}/${TOP}
    RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(failed)
  message(FATAL_ERROR "installing into ${stage}/${TOP} failed:\n${out}")
endif()
file(STRINGS ${SOURCE_DATE_FILE} epoch LIMIT_COUNT 1)
file(REMOVE ${OUTPUT})
execute_process(COMMAND ${JAVA} ${CMAKE_CURRENT_LIST_DIR}/ZipFolder.java ${OUTPUT} ${stage} ${TOP} ${epoch}
    RESULT_VARIABLE failed)
if(failed)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "zipping ${stage}/${TOP} failed")
endif()
file(REMOVE_RECURSE ${stage})
