cmake_minimum_required(VERSION 3.25)
# Builds Velmarch.dll twice, from two copies of the checkout in folders of different names and
# depths, and checks that both give the same DLL and the same debug file, byte for byte; prints
# each DLL's SHA-256.
#   cmake -DSOURCE_DIR=<checkout> -DWORK=<scratch folder> -DTOOLCHAIN=<mingw32|mingw64>
#         -DBUILD_TYPE=<Release|...> -DJNI_INCLUDE_DIR=<folder> -P check_reproducible.cmake
foreach(required SOURCE_DIR WORK TOOLCHAIN BUILD_TYPE JNI_INCLUDE_DIR)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "check_reproducible.cmake: ${required} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK}")
set(checkouts "${WORK}/one/velmarch" "${WORK}/second/deeper/a-checkout-of-velmarch")
set(hashes)
foreach(checkout IN LISTS checkouts)
  # The sources as a checkout has them: no build folders, no repository.
  file(COPY "${SOURCE_DIR}/" DESTINATION "${checkout}" PATTERN "build" EXCLUDE PATTERN ".git" EXCLUDE)
  set(build "${checkout}/out")
  execute_process(
      COMMAND ${CMAKE_COMMAND} -S "${checkout}" -B "${build}" -G Ninja
          "-DCMAKE_TOOLCHAIN_FILE=${checkout}/cmake/toolchains/${TOOLCHAIN}.cmake"
          -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DBUILD_TESTING=OFF "-DVELMARCH_JNI_INCLUDE_DIR=${JNI_INCLUDE_DIR}"
      RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "configuring ${checkout} failed (${status}):\n${output}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build "${build}" --target Velmarch
      RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "building ${checkout} failed (${status}):\n${output}")
  endif()
  file(SHA256 "${build}/bin/Velmarch.dll" dll_hash)
  file(SHA256 "${build}/bin/Velmarch.dll.debug" debug_hash)
  message(STATUS "${dll_hash}  Velmarch.dll (${TOOLCHAIN}, ${BUILD_TYPE}, built in ${build})")
  message(STATUS "${debug_hash}  Velmarch.dll.debug")
  list(APPEND hashes "${dll_hash}/${debug_hash}")
endforeach()

list(GET hashes 0 first)
list(GET hashes 1 second)
if(NOT first STREQUAL second)
  message(FATAL_ERROR "Velmarch.dll / Velmarch.dll.debug: expected the same bytes from both checkouts, "
                      "seen ${first} and ${second}; compare them in ${WORK}")
endif()
file(REMOVE_RECURSE "${WORK}")
