# Writes the SHA-256 of files as sha256sum writes them, so that `sha256sum -c` checks them.
#   cmake -DOUTPUT=<file> -DBASE=<dir> -DFILES=<path>=<listed name>,... -P sha256sums.cmake
# Each <path> is relative to BASE; the list names it as <listed name>.
string(REPLACE "," ";" files "${FILES}")
set(text "")
foreach(pair IN LISTS files)
  string(REGEX MATCH "^([^=]+)=(.+)$" matched "${pair}")
  if(NOT matched)
    message(FATAL_ERROR "sha256sums.cmake: not <path>=<name>: ${pair}")
  endif()
  file(SHA256 ${BASE}/${CMAKE_MATCH_1} hash)
  string(APPEND text "${hash}  ${CMAKE_MATCH_2}\n")
endforeach()
file(WRITE ${OUTPUT} "${text}")
