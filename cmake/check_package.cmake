# Checks the package: cpack's ZIP and `cmake --install` must both give exactly the expected folder,
# with the 32-bit and the 64-bit DLL each in its place.
#   cmake -DBUILD_DIR=... -DPACKAGE=velmarch-<version> -DOBJDUMP32=... -DOBJDUMP64=... -P check_package.cmake
set(expected
    README.md
    include/velmarch.h
    velmarch-sources.jar
    velmarch.jar
    win32/Velmarch.dll
    win64/Velmarch.dll)
set(work ${BUILD_DIR}/package-check)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work}/unzipped)

function(check_tree root what)
  file(GLOB_RECURSE found RELATIVE ${root} ${root}/*)
  list(SORT found)
  if(NOT found STREQUAL expected)
    string(REPLACE ";" "\n  " found_lines "${found}")
    string(REPLACE ";" "\n  " expected_lines "${expected}")
    message(FATAL_ERROR "${what} holds:\n  ${found_lines}\nexpected:\n  ${expected_lines}")
  endif()
  foreach(dll IN ITEMS win32 win64)
    if(dll STREQUAL win32)
      set(objdump ${OBJDUMP32})
      set(format pei-i386)
    else()
      set(objdump ${OBJDUMP64})
      set(format pei-x86-64)
    endif()
    execute_process(COMMAND ${objdump} -f ${root}/${dll}/Velmarch.dll OUTPUT_VARIABLE header RESULT_VARIABLE failed)
    if(failed OR NOT header MATCHES "file format ${format}")
      message(FATAL_ERROR "${what}: ${dll}/Velmarch.dll is not ${format}:\n${header}")
    endif()
  endforeach()
  message(STATUS "${what}: as expected")
endfunction()

execute_process(COMMAND cpack -G ZIP WORKING_DIRECTORY ${BUILD_DIR} RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(failed)
  message(FATAL_ERROR "cpack failed:\n${out}")
endif()
set(zip ${BUILD_DIR}/${PACKAGE}.zip)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${zip} WORKING_DIRECTORY ${work}/unzipped RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot unpack ${zip}")
endif()
file(GLOB top RELATIVE ${work}/unzipped ${work}/unzipped/*)
if(NOT top STREQUAL PACKAGE)
  message(FATAL_ERROR "${zip} should hold the one folder ${PACKAGE}, holds: ${top}")
endif()
check_tree(${work}/unzipped/${PACKAGE} ${zip})

execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${work}/installed
    RESULT_VARIABLE failed OUTPUT_QUIET)
if(failed)
  message(FATAL_ERROR "cmake --install failed")
endif()
check_tree(${work}/installed "cmake --install")
