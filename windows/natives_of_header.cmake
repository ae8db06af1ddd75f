# The natives that include/velmarch.h declares, read from the header itself, so that the export
# table and its check cannot leave one out.
#
# velmarch_natives_of_header(<header> <prefix>) sets, in the caller's scope:
#   <prefix>_NAMES                 the JNI names, in the header's order
#   <prefix>_ARGUMENT_BYTES_<name> the bytes of its arguments on 32-bit x86, as __stdcall decorates it
# A declaration is "JNIEXPORT <type> JNICALL Java_...(<parameters>);". A parameter type without a
# known size on 32-bit x86 stops the configuration, rather than decorate a name wrongly.

# Bytes a parameter of `type` takes on the 32-bit stack: every pointer and JNI reference, and every
# primitive up to 32 bits (promoted to a full slot), take 4; jlong and jdouble take 8.
function(velmarch_stack_bytes_of type result)
  string(STRIP "${type}" type)
  string(REGEX REPLACE "^const[ \t]+" "" type "${type}")
  string(REGEX REPLACE "[ \t]*const$" "" type "${type}")
  if(type MATCHES "\\*$")
    set(bytes 4)
  elseif(type MATCHES "^(jlong|jdouble)$")
    set(bytes 8)
  elseif(type MATCHES "^(jint|jboolean|jbyte|jchar|jshort|jfloat|jsize|jobject|jclass|jstring|jthrowable|jweak|jarray|j[a-z]+Array)$")
    set(bytes 4)
  else()
    set(bytes "")
  endif()
  set(${result} "${bytes}" PARENT_SCOPE)
endfunction()

function(velmarch_natives_of_header header prefix)
  file(READ "${header}" text)
  # Comments may name natives too; only declarations count.
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" " " text "${text}")
  string(REGEX REPLACE "//[^\n]*" " " text "${text}")
  set(space "[ \t\r\n]")
  set(identifier "[A-Za-z_][A-Za-z0-9_]*")
  set(declaration "JNIEXPORT${space}+${identifier}${space}+JNICALL${space}+(Java_${identifier})${space}*\\(([^)]*)\\)")
  string(REGEX MATCHALL "${declaration}" declarations "${text}")
  if(NOT declarations)
    message(FATAL_ERROR "${header} declares no JNIEXPORT ... JNICALL Java_... natives")
  endif()
  set(names)
  foreach(found IN LISTS declarations)
    string(REGEX MATCH "${declaration}" found "${found}")
    set(name "${CMAKE_MATCH_1}")
    string(REGEX REPLACE "${space}+" " " parameters "${CMAKE_MATCH_2}")
    string(REPLACE "," ";" parameters "${parameters}")
    set(bytes 0)
    foreach(parameter IN LISTS parameters)
      string(STRIP "${parameter}" parameter)
      # The type is what comes before the parameter's name, when it has one.
      if(parameter MATCHES "^(.*[^A-Za-z0-9_ ])[ ]*${identifier}$")
        set(type "${CMAKE_MATCH_1}")  # a pointer: "JNIEnv *env"
      elseif(parameter MATCHES "^(.*${identifier})[ ]+${identifier}$")
        set(type "${CMAKE_MATCH_1}")  # "jobject holder"
      else()
        set(type "${parameter}")
      endif()
      velmarch_stack_bytes_of("${type}" size)
      if(NOT size)
        message(FATAL_ERROR "${header}: ${name} takes a parameter '${parameter}' whose size on 32-bit x86 "
                            "is not known here; add its type to velmarch_stack_bytes_of")
      endif()
      math(EXPR bytes "${bytes} + ${size}")
    endforeach()
    if(name IN_LIST names)
      message(FATAL_ERROR "${header} declares ${name} twice")
    endif()
    list(APPEND names ${name})
    set(${prefix}_ARGUMENT_BYTES_${name} ${bytes} PARENT_SCOPE)
  endforeach()
  set(${prefix}_NAMES ${names} PARENT_SCOPE)
endfunction()
