# The Java classes users ship with the library: built for Java 8 on, as 32-bit JVMs on Windows
# often are.
set(VELMARCH_JAVA_SOURCES
    java/com/tarvok/security/auth/Velmarch.java
    java/com/tarvok/security/auth/TokenHolder.java
    java/com/tarvok/security/auth/ImpersonationScope.java
    java/com/tarvok/security/auth/ImpersonationException.java
    java/com/tarvok/security/auth/ImpersonationGuard.java)

set(velmarch_java_flags ${CMAKE_JAVA_COMPILE_FLAGS})
list(APPEND CMAKE_JAVA_COMPILE_FLAGS -encoding UTF-8 -Xlint:all,-try -Werror --release 8)
add_jar(velmarch_jar SOURCES ${VELMARCH_JAVA_SOURCES} OUTPUT_NAME velmarch)
set(CMAKE_JAVA_COMPILE_FLAGS ${velmarch_java_flags})
