# Builds the package twice, from two copies of the checkout in folders of different names and
# depths, the second with another time zone and umask, and checks that both give the same ZIP,
# byte for byte; prints its SHA-256. Both take the source date of the checkout they were copied
# from, as two checkouts of one commit would.
#   cmake -DSOURCE_DIR=<checkout> -DWORK=<scratch folder> -DSOURCE_DATE_FILE=<file> -DVERSION=<version>
#         -P check_reproducible_zip.cmake
cmake_minimum_required(VERSION 3.25)
foreach(required SOURCE_DIR WORK SOURCE_DATE_FILE VERSION)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "check_reproducible_zip.cmake: ${required} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK}")
file(STRINGS "${SOURCE_DATE_FILE}" epoch LIMIT_COUNT 1)
set(checkouts "${WORK}/one/velmarch" "${WORK}/second/deeper/a-checkout-of-velmarch")
set(environments "TZ=UTC" "TZ=Pacific/Chatham")
set(umasks 022 077)
set(hashes)
foreach(checkout environment umask IN ZIP_LISTS checkouts environments umasks)
  # The sources as a checkout has them: no build folders, no repository.
  file(COPY "${SOURCE_DIR}/" DESTINATION "${checkout}" PATTERN "build" EXCLUDE PATTERN ".git" EXCLUDE)
  set(build "${checkout}/out")
  set(run ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${epoch} ${environment} sh -c "umask ${umask} && exec \"$@\"" sh)
  execute_process(
      COMMAND ${run} ${CMAKE_COMMAND} -S "${checkout}" -B "${build}" -G Ninja -DVELMARCH_PACKAGE=ON
          -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
      RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "configuring ${checkout} failed (${status}):\n${output}")
  endif()
  execute_process(COMMAND ${run} ${CMAKE_COMMAND} --build "${build}"
      RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "building ${checkout} failed (${status}):\n${output}")
  endif()
  set(zip "${build}/velmarch-${VERSION}.zip")
  file(SHA256 "${zip}" hash)
  message(STATUS "${hash}  ${zip} (${environment}, umask ${umask})")
  list(APPEND hashes "${hash}")
endforeach()

list(GET hashes 0 first)
list(GET hashes 1 second)
if(NOT first STREQUAL second)
  message(FATAL_ERROR "velmarch-${VERSION}.zip: expected the same bytes from both checkouts, seen ${first} "
                      "and ${second}; compare them in ${WORK}")
endif()
file(REMOVE_RECURSE "${WORK}")
