# The house's layout and lint checks, as tests: `ctest --preset host -R '^style\.'`.
#   style.format   every C++ file of the project is laid out as .clang-format says
option(VELMARCH_STYLE_CHECKS "Add the format and lint checks to the tests" ON)
if(NOT VELMARCH_STYLE_CHECKS OR NOT BUILD_TESTING)
  return()
endif()

add_test(NAME style.format COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-format.sh)
