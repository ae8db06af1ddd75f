# 32-bit Windows (i686): Velmarch.dll as the 32-bit Java VMs that use it load it.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(VELMARCH_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
