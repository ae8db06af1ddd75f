# The comparison of the lanes on small tables and outcome files of its own: that it catches lanes
# that saw a row differently, and a lane that is missing, stale or short of a row, and passes lanes
# that agree, leaving the rows a lane cannot show to the other.
#   cmake -DWORK_DIR=<scratch folder> -P compare_lanes_test.cmake
cmake_minimum_required(VERSION 3.25)
set(compare ${CMAKE_CURRENT_LIST_DIR}/compare_lanes.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

# The rows of a table of three, as the table's reader writes them (ScenarioJson.java), steps left out.
set(sha 5e1e11f0e7a1c3b2d4f6a8b0c2e4f6a8b0c2e4f6a8b0c2e4f6a8b0c2e4f6a8b0)
set(table ${WORK_DIR}/table.json)
file(WRITE ${table} "{\"format\": 2, \"table\": \"table.txt\", \"sha256\": \"${sha}\", \"rows\": [
  {\"name\": \"both_lanes\", \"line\": 2, \"lanes\": [\"stand-in\", \"wine\"], \"markers\": []},
  {\"name\": \"stand_in_only\", \"line\": 6, \"lanes\": [\"stand-in\"], \"markers\": [{\"marker\": \"only on stand-in\",
   \"why\": \"only the stand-in can make a platform call fail on purpose\"}]},
  {\"name\": \"wine_only\", \"line\": 10, \"lanes\": [\"wine\"], \"markers\": [{\"marker\": \"only under wine\",
   \"why\": \"wine lets -4 be impersonated\"}]}]}
")

set(stand_in_rows [=[
row both_lanes: passed
  set0 A -> A
  restore0 -> self
row stand_in_only: passed
  fail RevertToSelf with 1314
  restore0 -> self, raises UnsupportedOperationException "Couldn't revert to self 1314"
row wine_only: skipped: only under wine: wine lets -4 be impersonated
]=])
set(wine_rows [=[
row both_lanes: passed
  set0 A -> A
  restore0 -> self
row wine_only: passed
  set0 -4 -> copy of process
]=])
set(wine_rows_differing [=[
row both_lanes: failed
  set0 A -> copy of A
  restore0 -> self
row wine_only: passed
  set0 -4 -> copy of process
]=])
set(wine_rows_short [=[
row wine_only: passed
  set0 -4 -> copy of process
]=])

function(outcome_file name lane table_sha rows)
  file(WRITE ${WORK_DIR}/${name}.txt "# outcomes\nlane ${lane}\ntable ${table_sha}\n${rows}")
endfunction()
outcome_file(stand-in stand-in ${sha} "${stand_in_rows}")
outcome_file(wine32 wine32 ${sha} "${wine_rows}")
outcome_file(wine64 wine64 ${sha} "${wine_rows}")
outcome_file(wine64-differing wine64 ${sha} "${wine_rows_differing}")
outcome_file(wine64-short wine64 ${sha} "${wine_rows_short}")
outcome_file(wine64-stale wine64 0123456789abcdef "${wine_rows}")
outcome_file(windows windows ${sha} "")

set(failures)

# Runs the comparison of `lanes` (name=file name, ...) and checks its exit status (0 or not) and
# that its output matches every regular expression after EXPECT.
function(comparison case lanes expected_status)
  cmake_parse_arguments(PARSE_ARGV 3 arg "FULL" "" "EXPECT")
  set(pairs)
  foreach(pair IN LISTS lanes)
    string(REGEX REPLACE "=(.*)$" "=${WORK_DIR}/\\1.txt" pair "${pair}")
    list(APPEND pairs ${pair})
  endforeach()
  string(JOIN , pairs ${pairs})
  set(full)
  if(arg_FULL)
    set(full -DREQUIRE_ALL=ON)
  else()
    set(full -DREQUIRE_ALL=OFF)
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -DROWS_JSON=${table} -DLANES=${pairs} ${full} -P ${compare}
      RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(seen "${out}${err}")
  if(status EQUAL 0)
    set(status 0)
  else()
    set(status failed)
  endif()
  if(NOT status STREQUAL expected_status)
    set(failures "${failures}\n${case}: expected exit ${expected_status}, seen ${status}:\n${seen}" PARENT_SCOPE)
    return()
  endif()
  foreach(pattern IN LISTS arg_EXPECT)
    if(NOT seen MATCHES "${pattern}")
      set(failures "${failures}\n${case}: expected the output to match '${pattern}', seen:\n${seen}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

set(all stand-in=stand-in wine32=wine32 wine64=wine64)
comparison("lanes that agree" "${all}" 0 FULL EXPECT
    "row both_lanes: stand-in passed, wine32 passed, wine64 passed: agree"
    "row stand_in_only: stand-in passed; wine32, wine64 skip it \\(only on stand-in: only the stand-in"
    "row wine_only: wine32 passed, wine64 passed; stand-in skip it \\(only under wine: wine lets -4")
comparison("a lane that runs only the rows marked for it" "${all};windows=windows" 0 FULL EXPECT
    "row both_lanes: stand-in passed, wine32 passed, wine64 passed; windows skip it \\(not marked for them\\): agree")
comparison("a lane that saw a row differently" "stand-in=stand-in;wine32=wine32;wine64=wine64-differing" failed EXPECT
    "row both_lanes: stand-in passed, wine32 passed, wine64 failed: DISAGREE"
    "step 1: stand-in: set0 A -> A\n    step 1: wine64: set0 A -> copy of A"
    "the lanes saw these rows differently: both_lanes")
comparison("a missing lane, full run" "stand-in=stand-in;wine32=wine32;wine64=no-such-file" failed FULL EXPECT
    "lane wine64: no outcome file" "every lane must run every row")
comparison("a missing lane, partial run" "stand-in=stand-in;wine32=wine32;wine64=no-such-file" 0 EXPECT
    "lane wine64 has no outcome file" "comparison incomplete")
comparison("a lane of another table" "stand-in=stand-in;wine32=wine32;wine64=wine64-stale" failed FULL EXPECT
    "lane wine64: .* is of another version of the table")
comparison("a lane short of a row" "stand-in=stand-in;wine32=wine32;wine64=wine64-short" failed FULL EXPECT
    "row both_lanes: stand-in passed, wine32 passed, wine64 did not run it: agree"
    "lane wine64 did not run row both_lanes")

if(failures)
  message(FATAL_ERROR "the lane comparison:${failures}")
endif()
message(STATUS "the lane comparison: all cases as expected")
