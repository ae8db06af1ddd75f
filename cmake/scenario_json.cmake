# The scenario table as JSON, for the runners that do not read the table themselves: the table's
# one reader (tests/java/.../ScenarioTable.java) writes it at build time, through ScenarioJson.java,
# and a table that does not keep to the format fails the build with its file and line.
#   velmarch_scenario_json(<target> <table> <json>)
# adds <target>, built by default, that writes <json> from <table> whenever either changes.
find_package(Java 17 REQUIRED COMPONENTS Runtime Development)

set(velmarch_reader_folder ${PROJECT_SOURCE_DIR}/tests/java/com/tarvok/security/auth)
set(VELMARCH_READER_SOURCES
    ${velmarch_reader_folder}/ScenarioTable.java
    ${velmarch_reader_folder}/ScenarioJson.java
    ${velmarch_reader_folder}/Messages.java)
set(velmarch_reader_classes ${CMAKE_BINARY_DIR}/scenario-reader)
add_custom_command(OUTPUT ${velmarch_reader_classes}/built
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${velmarch_reader_classes}
    COMMAND ${Java_JAVAC_EXECUTABLE} -encoding UTF-8 -Xlint:all -Werror -d ${velmarch_reader_classes}
        ${VELMARCH_READER_SOURCES}
    COMMAND ${CMAKE_COMMAND} -E touch ${velmarch_reader_classes}/built
    DEPENDS ${VELMARCH_READER_SOURCES}
    COMMENT "Compiling the scenario table's reader"
    VERBATIM)
add_custom_target(scenario_reader DEPENDS ${velmarch_reader_classes}/built)

function(velmarch_scenario_json target table json)
  add_custom_command(OUTPUT ${json}
      COMMAND ${Java_JAVA_EXECUTABLE} -cp ${velmarch_reader_classes} com.tarvok.security.auth.ScenarioJson ${table} ${json}
      DEPENDS ${table} ${velmarch_reader_classes}/built
      COMMENT "Reading ${table}"
      VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${json})
  add_dependencies(${target} scenario_reader)
endfunction()
