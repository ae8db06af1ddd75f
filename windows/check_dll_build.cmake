cmake_minimum_required(VERSION 3.25)
# Checks how a Velmarch.dll was built, one aspect per run:
#   cmake -DCHECK=size -DDLL=<file> -DLIMIT=<bytes> -P check_dll_build.cmake
#     the DLL takes at most LIMIT bytes;
#   cmake -DCHECK=debug_file -DOBJDUMP=<objdump> -DDLL=<file> -P check_dll_build.cmake
#     the DLL carries no symbols and no debug information, and names the debug file beside it,
#     which holds them;
#   cmake -DCHECK=runtime -DOBJDUMP=<objdump> -DDLL=<file> -P check_dll_build.cmake
#     no C++ exception machinery, type information or operator new/delete is linked in (read from
#     the debug file's symbol table);
#   cmake -DCHECK=version -DWINDRES=<windres> -DDLL=<file> -DVERSION=<x.y.z> -P check_dll_build.cmake
#     the version resource gives VERSION, the file's name, product and company, and the licence.
set(failures)

function(run_tool out)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE output RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command} failed (${status}): ${errors}")
  endif()
  string(REPLACE "\r" "" output "${output}")
  set(${out} "${output}" PARENT_SCOPE)
endfunction()

# The section names of `file`, from objdump -h.
function(sections_of file out)
  run_tool(headers ${OBJDUMP} -h "${file}")
  string(REGEX MATCHALL "\n +[0-9]+ +[^ \n]+" lines "${headers}")
  set(names)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^\n +[0-9]+ +" "" name "${line}")
    list(APPEND names "${name}")
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

if(CHECK STREQUAL "size")
  file(SIZE "${DLL}" bytes)
  math(EXPR kib "(${bytes} + 1023) / 1024")
  message(STATUS "${DLL}: ${bytes} bytes (${kib} KiB), at most ${LIMIT} allowed")
  if(bytes GREATER LIMIT)
    list(APPEND failures "size: expected at most ${LIMIT} bytes, seen ${bytes}")
  endif()

elseif(CHECK STREQUAL "debug_file")
  sections_of("${DLL}" dll_sections)
  foreach(section IN LISTS dll_sections)
    if(section MATCHES "^\\.debug")
      list(APPEND failures "DLL section ${section}: expected no debug information in the DLL, seen it")
    endif()
  endforeach()
  cmake_path(GET DLL FILENAME dll_name)
  if(NOT ".gnu_debuglink" IN_LIST dll_sections)
    list(APPEND failures "DLL: expected a .gnu_debuglink section naming the debug file, seen none")
  else()
    # The link holds the debug file's name alone, not a folder of the build.
    string(REPLACE "." "\\." name_pattern "${dll_name}.debug")
    file(STRINGS "${DLL}" named REGEX "^${name_pattern}$")
    if(NOT named)
      list(APPEND failures ".gnu_debuglink: expected the name ${dll_name}.debug alone, seen it nowhere in the DLL")
    endif()
  endif()
  run_tool(symbols ${OBJDUMP} -t "${DLL}")
  if(NOT symbols MATCHES "SYMBOL TABLE:\nno symbols")
    list(APPEND failures "DLL: expected no symbol table, seen one")
  endif()
  set(debug "${DLL}.debug")
  if(NOT EXISTS "${debug}")
    list(APPEND failures "debug file: expected ${debug}, seen none")
  else()
    sections_of("${debug}" debug_sections)
    foreach(wanted .debug_info .debug_line)
      if(NOT wanted IN_LIST debug_sections)
        list(APPEND failures "debug file: expected a ${wanted} section, seen only ${debug_sections}")
      endif()
    endforeach()
  endif()

elseif(CHECK STREQUAL "runtime")
  run_tool(symbols ${OBJDUMP} -t "${DLL}.debug")
  if(NOT symbols MATCHES "_Java_|Java_com")
    message(FATAL_ERROR "${DLL}.debug: expected the natives among its symbols, seen none; nothing to check")
  endif()
  # Itanium ABI names: the personality and __cxa_* of exceptions, typeinfo (_ZTI, _ZTS), and
  # operator new/delete (_Znw, _Zna, _Zdl, _Zda), with or without the 32-bit leading underscore.
  set(kinds "exception personality" "exception objects" "type information" "operator new or delete" "unwinder")
  set(patterns "__gxx_personality[a-z0-9_]*" "__cxa_[a-z_]+" "[ _]_ZT[IS][A-Za-z0-9_]*" "[ _]_Z(nw|na|dl|da)[A-Za-z0-9_]*"
      "_Unwind_[A-Za-z]+")
  foreach(kind pattern IN ZIP_LISTS kinds patterns)
    string(REGEX MATCHALL "${pattern}" seen "${symbols}")
    if(seen)
      list(REMOVE_DUPLICATES seen)
      string(REPLACE ";" ", " seen "${seen}")
      list(APPEND failures "C++ runtime's ${kind}: expected none, seen ${seen}")
    endif()
  endforeach()

elseif(CHECK STREQUAL "version")
  run_tool(rc ${WINDRES} -i "${DLL}" -O rc)
  string(REPLACE "." ", " numbers "${VERSION}")
  foreach(wanted
      "FILEVERSION ${numbers}, 0"
      "PRODUCTVERSION ${numbers}, 0"
      "VALUE \"FileVersion\", \"${VERSION}\""
      "VALUE \"ProductVersion\", \"${VERSION}\""
      "VALUE \"OriginalFilename\", \"Velmarch.dll\""
      "VALUE \"ProductName\", \"Velmarch\""
      "VALUE \"CompanyName\", \"Tarvok\"")
    string(FIND "${rc}" "${wanted}" at)
    if(at EQUAL -1)
      list(APPEND failures "version resource: expected ${wanted}, seen:\n${rc}")
    endif()
  endforeach()
  foreach(field FileDescription LegalCopyright Comments)
    if(NOT rc MATCHES "VALUE \"${field}\", \"[^\"]+\"")
      list(APPEND failures "version resource: expected a ${field}, seen none")
    endif()
  endforeach()
  if(NOT rc MATCHES "VALUE \"LegalCopyright\", \"[^\"]*Apache-2\\.0")
    list(APPEND failures "version resource: expected the licence Apache-2.0 in LegalCopyright, seen:\n${rc}")
  endif()

else()
  message(FATAL_ERROR "CHECK must be size, debug_file, runtime or version, not '${CHECK}'")
endif()

if(failures)
  string(REPLACE ";" "\n  " report "${failures}")
  message(FATAL_ERROR "${DLL}:\n  ${report}")
endif()
