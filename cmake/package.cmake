# The package for Windows users (preset package): both DLLs, built here by the mingw-w64 presets'
# toolchains, loose (with their debug files) and inside velmarch.jar, with the sources and javadoc jars, the POM, the header,
# the user's README, the licence and the DLLs' SHA-256 list, in one folder.
#   cmake --build --preset package --target package    the ZIP, through CPack
#   cmake --install build/package --prefix DIR          the same folder, installed
find_package(Java 17 REQUIRED COMPONENTS Runtime Development)
include(ExternalProject)
include(cmake/java_api.cmake)

set(velmarch_dlls)
foreach(bits IN ITEMS 32 64)
  set(dll ${CMAKE_BINARY_DIR}/win${bits}/bin/Velmarch.dll)
  ExternalProject_Add(velmarch_win${bits}
      SOURCE_DIR ${PROJECT_SOURCE_DIR}
      BINARY_DIR ${CMAKE_BINARY_DIR}/win${bits}
      CMAKE_ARGS -G Ninja -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/toolchains/mingw${bits}.cmake
          -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
      BUILD_ALWAYS ON
      INSTALL_COMMAND ""
      BUILD_BYPRODUCTS ${dll} ${dll}.debug)
  # The debug information beside the stripped DLL, for a debugger that reads DWARF (gdb).
  install(FILES ${dll} ${dll}.debug DESTINATION win${bits})
  list(APPEND velmarch_dlls ${dll})
endforeach()

# The loader picks the copy by the JVM's data model: a 32-bit JVM takes windows-x86.
velmarch_add_jars(
    NATIVES windows-x86 ${CMAKE_BINARY_DIR}/win32/bin/Velmarch.dll windows-x86-64 ${CMAKE_BINARY_DIR}/win64/bin/Velmarch.dll
    DEPENDS velmarch_win32 velmarch_win64)

# The loose DLLs' SHA-256, as sha256sum writes them, for whoever installs them without the jar.
set(sha256sums ${CMAKE_BINARY_DIR}/SHA256SUMS)
add_custom_command(OUTPUT ${sha256sums}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${sha256sums} -DBASE=${CMAKE_BINARY_DIR} "-DFILES=win32/bin/Velmarch.dll=win32/Velmarch.dll,win64/bin/Velmarch.dll=win64/Velmarch.dll"
        -P ${PROJECT_SOURCE_DIR}/cmake/sha256sums.cmake
    DEPENDS ${velmarch_dlls} velmarch_win32 velmarch_win64 ${PROJECT_SOURCE_DIR}/cmake/sha256sums.cmake
    COMMENT "SHA256SUMS of the DLLs"
    VERBATIM)
add_custom_target(velmarch_sha256sums ALL DEPENDS ${sha256sums})

set(pom ${CMAKE_BINARY_DIR}/velmarch-${PROJECT_VERSION}.pom)
configure_file(packaging/velmarch.pom.in ${pom} @ONLY)

get_target_property(velmarch_jar_file velmarch_jar JAR_FILE)
get_target_property(velmarch_sources_jar_file velmarch_sources_jar JAR_FILE)
get_target_property(velmarch_javadoc_jar_file velmarch_javadoc_jar JAR_FILE)
install(FILES ${velmarch_jar_file} ${velmarch_sources_jar_file} ${velmarch_javadoc_jar_file} ${pom} ${sha256sums} LICENSE
    DESTINATION .)
# The user's README names the version; it is written from the project's.
configure_file(packaging/README.md ${CMAKE_BINARY_DIR}/README.md @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/README.md DESTINATION .)
install(FILES include/velmarch.h DESTINATION include)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME velmarch)
set(CPACK_PACKAGE_FILE_NAME velmarch-${PROJECT_VERSION})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
include(CPack)

include(CTest)
if(BUILD_TESTING)
  add_test(NAME package.contents
      COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DVERSION=${PROJECT_VERSION}
          -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -DOBJDUMP32=i686-w64-mingw32-objdump -DOBJDUMP64=x86_64-w64-mingw32-objdump
          -P ${PROJECT_SOURCE_DIR}/cmake/check_package.cmake)
endif()
