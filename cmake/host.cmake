# Host build: the library against the Windows stand-in, loaded by the installed JDK.
find_package(Java 17 REQUIRED COMPONENTS Runtime Development)
# The JNI headers of the JDK whose javac builds the Java side, unless JAVA_HOME names another.
if(NOT DEFINED ENV{JAVA_HOME})
  file(REAL_PATH "${Java_JAVAC_EXECUTABLE}" javac_path)
  cmake_path(GET javac_path PARENT_PATH jdk_bin)
  cmake_path(GET jdk_bin PARENT_PATH jdk_home)
  set(ENV{JAVA_HOME} "${jdk_home}")
endif()
find_package(JNI REQUIRED)
find_package(Threads REQUIRED)
include(UseJava)
set(CMAKE_JAVA_COMPILE_FLAGS -encoding UTF-8 -Xlint:all -Werror)

set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
add_subdirectory(winstub)

# The library's code, once, for the shared library and for the native tests.
add_library(velmarch_core OBJECT ${VELMARCH_SOURCES})
target_include_directories(velmarch_core PUBLIC include ${CMAKE_CURRENT_SOURCE_DIR} ${JNI_INCLUDE_DIRS})
target_link_libraries(velmarch_core PUBLIC winstub)

add_library(Velmarch SHARED winstub/module/jni_onload.cpp)
target_link_libraries(Velmarch PRIVATE velmarch_core)
set_target_properties(Velmarch PROPERTIES BUILD_RPATH_USE_ORIGIN ON)
target_link_options(Velmarch PRIVATE -Wl,--no-undefined)

add_jar(velmarch_jar
    SOURCES java/com/tarvok/security/auth/Velmarch.java java/com/tarvok/security/auth/TokenHolder.java
    OUTPUT_NAME velmarch)

include(CTest)
if(BUILD_TESTING)
  add_subdirectory(tests)
endif()
add_subdirectory(demo)

option(VELMARCH_BENCHMARKS "Build the benchmarks and the run-benchmarks target" ON)
if(VELMARCH_BENCHMARKS)
  add_subdirectory(bench)
endif()
