# Shared by the mingw-w64 toolchain files: the cross compiler named by VELMARCH_MINGW_TRIPLET, and
# the libraries and headers of that target only, while programs (objdump, wine) come from the host.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${VELMARCH_MINGW_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VELMARCH_MINGW_TRIPLET}-g++)
set(CMAKE_RC_COMPILER ${VELMARCH_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VELMARCH_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
