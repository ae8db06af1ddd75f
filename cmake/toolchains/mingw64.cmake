# 64-bit Windows (x86-64): the same library for 64-bit Java VMs.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(VELMARCH_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
