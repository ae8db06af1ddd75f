# Checks natives_of_header.cmake against small headers: the names a header declares, in order,
# and the argument bytes of each on 32-bit x86; comments do not count; an unknown type stops.
#   cmake -DWORK=<scratch folder> -P natives_of_header_test.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/natives_of_header.cmake)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

set(failures)
function(expect what expected seen)
  if(NOT "${expected}" STREQUAL "${seen}")
    set(failures ${failures} "${what}: expected '${expected}', seen '${seen}'" PARENT_SCOPE)
  endif()
endfunction()

file(WRITE ${WORK}/natives.h [=[
/* JNIEXPORT void JNICALL Java_in_a_comment(JNIEnv *env, jobject receiver); */
// JNIEXPORT void JNICALL Java_in_a_line_comment(JNIEnv *env);
JNIEXPORT void JNICALL Java_p_C_none(JNIEnv *env, jobject receiver);
JNIEXPORT jint JNICALL Java_p_C_wide(JNIEnv *env, jclass type, jlong a, jdouble b,
                                     jint c, jboolean d, jfloat e, jstring f);
JNIEXPORT jobject JNICALL Java_p_C_unnamed(JNIEnv *, jobject, jintArray, const char *name);
]=])
velmarch_natives_of_header(${WORK}/natives.h seen)
expect("names, in order" "Java_p_C_none;Java_p_C_wide;Java_p_C_unnamed" "${seen_NAMES}")
expect("bytes of none: env, receiver" 8 "${seen_ARGUMENT_BYTES_Java_p_C_none}")
expect("bytes of wide: env, class, jlong 8, jdouble 8, four of 4" 40 "${seen_ARGUMENT_BYTES_Java_p_C_wide}")
expect("bytes of unnamed: four pointers or references" 16 "${seen_ARGUMENT_BYTES_Java_p_C_unnamed}")

# A type whose size is not known, and a header without natives, stop the configuration.
foreach(case "unknown_type|JNIEXPORT void JNICALL Java_p_C_odd(JNIEnv *env, jobject receiver, size_t n);|size on 32-bit x86"
             "no_natives|int nothing_here(void);|declares no")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 name)
  list(GET case 1 text)
  list(GET case 2 said)
  file(WRITE ${WORK}/${name}.h "${text}\n")
  file(WRITE ${WORK}/${name}.cmake
       "include(${CMAKE_CURRENT_LIST_DIR}/natives_of_header.cmake)\nvelmarch_natives_of_header(${WORK}/${name}.h x)\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -P ${WORK}/${name}.cmake RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(status EQUAL 0 OR NOT errors MATCHES "${said}")
    list(APPEND failures "${name}: expected a stop saying '${said}', seen status ${status}: ${errors}")
  endif()
endforeach()

if(failures)
  string(REPLACE ";" "\n  " report "${failures}")
  message(FATAL_ERROR "natives_of_header.cmake:\n  ${report}")
endif()
