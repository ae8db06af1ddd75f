# Resolves velmarch from the ZIP's maven/ folder with Maven itself, offline, as a file:// repository,
# with strict checksums: the version through maven-metadata.xml (a version range), then the POM and
# the jar, each against its .sha1. Maven's plugins are not at hand offline, so the project resolves
# velmarch as a core extension, which Maven's own resolver fetches before any plugin, through the
# same layout, metadata and checksums as a dependency. Any warning of Maven's fails the check.
#   cmake -DZIP=<velmarch-<version>.zip> -DVERSION=<version> -DWORK=<scratch folder> -DMVN=<mvn>
#         -P check_maven_repository.cmake
cmake_minimum_required(VERSION 3.25)
foreach(required ZIP VERSION WORK MVN)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "check_maven_repository.cmake: ${required} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/unzipped" "${WORK}/app/.mvn")
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf "${ZIP}" WORKING_DIRECTORY "${WORK}/unzipped" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot unpack ${ZIP}")
endif()
set(folder "${WORK}/unzipped/velmarch-${VERSION}")
string(REPLACE " " "%20" url "file://${folder}/maven")

file(WRITE "${WORK}/settings.xml" "<settings>
  <profiles>
    <profile>
      <id>velmarch</id>
      <pluginRepositories>
        <pluginRepository>
          <id>velmarch</id>
          <url>${url}</url>
        </pluginRepository>
      </pluginRepositories>
    </profile>
  </profiles>
  <activeProfiles>
    <activeProfile>velmarch</activeProfile>
  </activeProfiles>
</settings>
")
file(WRITE "${WORK}/app/pom.xml" "<project xmlns=\"http://maven.apache.org/POM/4.0.0\">
  <modelVersion>4.0.0</modelVersion>
  <groupId>com.example</groupId>
  <artifactId>app</artifactId>
  <version>1</version>
  <packaging>pom</packaging>
</project>
")
file(WRITE "${WORK}/app/.mvn/extensions.xml" "<extensions>
  <extension>
    <groupId>com.tarvok</groupId>
    <artifactId>velmarch</artifactId>
    <version>[${VERSION}]</version>
  </extension>
</extensions>
")

execute_process(
    COMMAND "${MVN}" --batch-mode --offline --strict-checksums --settings "${WORK}/settings.xml"
        -Daether.offline.protocols=file "-Dmaven.repo.local=${WORK}/local" validate
    WORKING_DIRECTORY "${WORK}/app"
    RESULT_VARIABLE failed OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(failed OR output MATCHES "\\[(WARNING|ERROR)\\]")
  message(FATAL_ERROR "mvn could not resolve com.tarvok:velmarch:[${VERSION}] from ${url} cleanly:\n${output}")
endif()
foreach(artifact IN ITEMS velmarch-${VERSION}.jar velmarch-${VERSION}.pom)
  set(resolved "${WORK}/local/com/tarvok/velmarch/${VERSION}/${artifact}")
  if(NOT EXISTS "${resolved}")
    message(FATAL_ERROR "mvn succeeded but did not fetch ${artifact}:\n${output}")
  endif()
  file(SHA256 "${resolved}" resolved_hash)
  file(SHA256 "${folder}/${artifact}" shipped_hash)
  if(NOT resolved_hash STREQUAL shipped_hash)
    message(FATAL_ERROR "mvn fetched a ${artifact} other than the ZIP's")
  endif()
endforeach()
message(STATUS "mvn resolved com.tarvok:velmarch:[${VERSION}] from ${url}")
file(REMOVE_RECURSE "${WORK}")
