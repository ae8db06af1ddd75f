# Lays the artefacts out as a Maven repository: <group path>/<artifact>/<version>/ with the jar, the
# sources and javadoc jars and the POM under Maven's names, and maven-metadata.xml one folder up,
# dated at the time in SOURCE_DATE_FILE; every file with its SHA-1 and MD5 beside it, as hex alone,
# as Maven's own deploy writes them.
#   cmake -DOUTPUT=<repository folder> -DGROUP_ID=... -DARTIFACT_ID=... -DVERSION=... -DJAR=...
#         -DSOURCES_JAR=... -DJAVADOC_JAR=... -DPOM=... -DSOURCE_DATE_FILE=... -P maven_repository.cmake
cmake_minimum_required(VERSION 3.25)
foreach(required IN ITEMS OUTPUT GROUP_ID ARTIFACT_ID VERSION JAR SOURCES_JAR JAVADOC_JAR POM SOURCE_DATE_FILE)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "maven_repository.cmake: ${required} is not set")
  endif()
endforeach()

function(with_checksums file)
  file(SHA1 ${file} sha1)
  file(MD5 ${file} md5)
  file(WRITE ${file}.sha1 "${sha1}")
  file(WRITE ${file}.md5 "${md5}")
endfunction()

string(REPLACE "." "/" group_path "${GROUP_ID}")
set(artifact_dir ${OUTPUT}/${group_path}/${ARTIFACT_ID})
set(version_dir ${artifact_dir}/${VERSION})
set(base ${ARTIFACT_ID}-${VERSION})
file(REMOVE_RECURSE ${OUTPUT})
file(MAKE_DIRECTORY ${version_dir})
foreach(pair IN ITEMS "${JAR}=${base}.jar" "${SOURCES_JAR}=${base}-sources.jar"
    "${JAVADOC_JAR}=${base}-javadoc.jar" "${POM}=${base}.pom")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 from)
  list(GET pair 1 name)
  file(COPY_FILE ${from} ${version_dir}/${name})
  with_checksums(${version_dir}/${name})
endforeach()

file(STRINGS ${SOURCE_DATE_FILE} epoch LIMIT_COUNT 1)
set(ENV{SOURCE_DATE_EPOCH} ${epoch}) # string(TIMESTAMP) reads it in place of the clock
string(TIMESTAMP last_updated "%Y%m%d%H%M%S" UTC)
file(CONFIGURE OUTPUT ${artifact_dir}/maven-metadata.xml CONTENT [[
<?xml version="1.0" encoding="UTF-8"?>
<metadata>
  <groupId>${GROUP_ID}</groupId>
  <artifactId>${ARTIFACT_ID}</artifactId>
  <versioning>
    <latest>${VERSION}</latest>
    <release>${VERSION}</release>
    <versions>
      <version>${VERSION}</version>
    </versions>
    <lastUpdated>${last_updated}</lastUpdated>
  </versioning>
</metadata>
]])
with_checksums(${artifact_dir}/maven-metadata.xml)
