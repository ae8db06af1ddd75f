# Checks the package: cpack's ZIP and `cmake --install` must both give exactly the expected folder,
# with each DLL in its place, velmarch.jar carrying the same DLLs with their SHA-256 and its
# manifest, and the licence in every jar.
#   cmake -DBUILD_DIR=... -DVERSION=<version> -DSOURCE_DIR=<checkout> -DOBJDUMP32=... -DOBJDUMP64=...
#         -P check_package.cmake
cmake_minimum_required(VERSION 3.25)
set(package velmarch-${VERSION})
set(expected
    LICENSE
    README.md
    SHA256SUMS
    include/velmarch.h
    velmarch-${VERSION}.pom
    velmarch-javadoc.jar
    velmarch-sources.jar
    velmarch.jar
    win32/Velmarch.dll
    win32/Velmarch.dll.debug
    win64/Velmarch.dll
    win64/Velmarch.dll.debug)
# The entries of velmarch.jar that are not classes.
set(expected_jar_resources
    META-INF/LICENSE
    META-INF/MANIFEST.MF
    com/tarvok/security/auth/native/windows-x86-64/Velmarch.dll
    com/tarvok/security/auth/native/windows-x86-64/Velmarch.dll.sha256
    com/tarvok/security/auth/native/windows-x86/Velmarch.dll
    com/tarvok/security/auth/native/windows-x86/Velmarch.dll.sha256)
set(expected_manifest
    "Implementation-Title: Velmarch"
    "Implementation-Version: ${VERSION}"
    "Automatic-Module-Name: com.tarvok.security.auth"
    "Enable-Native-Access: ALL-UNNAMED")
set(work ${BUILD_DIR}/package-check)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work}/unzipped)
file(SHA256 ${SOURCE_DIR}/LICENSE license_hash)

function(fail what)
  message(FATAL_ERROR "${what}")
endfunction()

function(lines_of list out)
  string(REPLACE ";" "\n  " text "${list}")
  set(${out} "  ${text}" PARENT_SCOPE)
endfunction()

function(check_license file what)
  if(NOT EXISTS ${file})
    fail("${what}: no ${file}")
  endif()
  file(SHA256 ${file} hash)
  if(NOT hash STREQUAL license_hash)
    fail("${what}: ${file} is not the project's LICENSE")
  endif()
endfunction()

function(unpack jar into)
  file(MAKE_DIRECTORY ${into})
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${jar} WORKING_DIRECTORY ${into} RESULT_VARIABLE failed)
  if(failed)
    fail("cannot unpack ${jar}")
  endif()
endfunction()

function(check_jar root what)
  set(unpacked ${work}/jars/${what}/velmarch.jar)
  unpack(${root}/velmarch.jar ${unpacked})
  file(GLOB_RECURSE entries RELATIVE ${unpacked} ${unpacked}/*)
  set(resources ${entries})
  list(FILTER resources EXCLUDE REGEX "\\.class$")
  list(SORT resources)
  if(NOT resources STREQUAL expected_jar_resources)
    lines_of("${resources}" found)
    lines_of("${expected_jar_resources}" wanted)
    fail("${what}: velmarch.jar holds, besides classes:\n${found}\nexpected:\n${wanted}")
  endif()
  foreach(class IN ITEMS Velmarch TokenHolder ImpersonationScope NativeLibrary LibraryVersion NativeMessages)
    if(NOT "com/tarvok/security/auth/${class}.class" IN_LIST entries)
      fail("${what}: velmarch.jar lacks ${class}.class")
    endif()
  endforeach()

  foreach(pair IN ITEMS windows-x86=win32 windows-x86-64=win64)
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 platform)
    list(GET pair 1 folder)
    set(copy ${unpacked}/com/tarvok/security/auth/native/${platform}/Velmarch.dll)
    file(SHA256 ${copy} copy_hash)
    file(SHA256 ${root}/${folder}/Velmarch.dll loose_hash)
    if(NOT copy_hash STREQUAL loose_hash)
      fail("${what}: velmarch.jar's ${platform}/Velmarch.dll is not ${folder}/Velmarch.dll")
    endif()
    file(READ ${copy}.sha256 record)
    if(NOT record STREQUAL "${copy_hash}  Velmarch.dll\n")
      fail("${what}: velmarch.jar records for ${platform}: ${record}, its bytes hash to ${copy_hash}")
    endif()
  endforeach()

  file(STRINGS ${unpacked}/META-INF/MANIFEST.MF manifest)
  foreach(line IN LISTS expected_manifest)
    if(NOT line IN_LIST manifest)
      lines_of("${manifest}" found)
      fail("${what}: velmarch.jar's manifest lacks \"${line}\"; it holds:\n${found}")
    endif()
  endforeach()
  check_license(${unpacked}/META-INF/LICENSE "${what}: velmarch.jar")

  set(unpacked ${work}/jars/${what}/velmarch-sources.jar)
  unpack(${root}/velmarch-sources.jar ${unpacked})
  check_license(${unpacked}/META-INF/LICENSE "${what}: velmarch-sources.jar")
  foreach(class IN ITEMS Velmarch TokenHolder ImpersonationScope NativeLibrary LibraryVersion NativeMessages)
    if(NOT EXISTS ${unpacked}/com/tarvok/security/auth/${class}.java)
      fail("${what}: velmarch-sources.jar lacks ${class}.java")
    endif()
  endforeach()

  set(unpacked ${work}/jars/${what}/velmarch-javadoc.jar)
  unpack(${root}/velmarch-javadoc.jar ${unpacked})
  check_license(${unpacked}/META-INF/LICENSE "${what}: velmarch-javadoc.jar")
  foreach(page IN ITEMS index.html com/tarvok/security/auth/Velmarch.html com/tarvok/security/auth/ImpersonationScope.html)
    if(NOT EXISTS ${unpacked}/${page})
      fail("${what}: velmarch-javadoc.jar lacks ${page}")
    endif()
  endforeach()
endfunction()

function(check_tree root what)
  file(GLOB_RECURSE found RELATIVE ${root} ${root}/*)
  list(SORT found)
  if(NOT found STREQUAL expected)
    lines_of("${found}" found_lines)
    lines_of("${expected}" expected_lines)
    fail("${what} holds:\n${found_lines}\nexpected:\n${expected_lines}")
  endif()
  set(sums "")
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
      fail("${what}: ${dll}/Velmarch.dll is not ${format}:\n${header}")
    endif()
    file(SHA256 ${root}/${dll}/Velmarch.dll hash)
    string(APPEND sums "${hash}  ${dll}/Velmarch.dll\n")
  endforeach()
  file(READ ${root}/SHA256SUMS listed)
  if(NOT listed STREQUAL sums)
    fail("${what}: SHA256SUMS holds:\n${listed}expected:\n${sums}")
  endif()
  check_license(${root}/LICENSE "${what}")

  file(READ ${root}/velmarch-${VERSION}.pom pom)
  foreach(element IN ITEMS "<groupId>com.tarvok</groupId>" "<artifactId>velmarch</artifactId>"
      "<version>${VERSION}</version>")
    string(FIND "${pom}" "${element}" at)
    if(at EQUAL -1)
      fail("${what}: the POM lacks ${element}")
    endif()
  endforeach()
  string(FIND "${pom}" "<dependencies>" at)
  if(NOT at EQUAL -1)
    fail("${what}: the POM names dependencies; velmarch has none")
  endif()

  file(READ ${root}/README.md readme)
  if(NOT readme MATCHES "^# Velmarch ${VERSION}\n" OR readme MATCHES "@[A-Z_]+@")
    fail("${what}: README.md is not the user's README of ${VERSION}")
  endif()

  check_jar(${root} "${what}")
  message(STATUS "${what}: as expected")
endfunction()

execute_process(COMMAND cpack -G ZIP WORKING_DIRECTORY ${BUILD_DIR} RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(failed)
  fail("cpack failed:\n${out}")
endif()
set(zip ${BUILD_DIR}/${package}.zip)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${zip} WORKING_DIRECTORY ${work}/unzipped RESULT_VARIABLE failed)
if(failed)
  fail("cannot unpack ${zip}")
endif()
file(GLOB top RELATIVE ${work}/unzipped ${work}/unzipped/*)
if(NOT top STREQUAL package)
  fail("${zip} should hold the one folder ${package}, holds: ${top}")
endif()
check_tree(${work}/unzipped/${package} zip)

execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${work}/installed
    RESULT_VARIABLE failed OUTPUT_QUIET)
if(failed)
  fail("cmake --install failed")
endif()
check_tree(${work}/installed installed)
