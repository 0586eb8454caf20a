# Cross build for the instrument's ARMv5 processor (32-bit, soft float).
# The C library is the cross toolchain's (/usr/arm-linux-gnueabi); FFTW,
# libtirpc, libcrypto and what they link come from the armel sysroot that
# scripts/install-deps.sh unpacks from the archive's armel packages.
# Tests run under qemu-arm as the target's ARM926 (an instruction newer than
# ARMv5TE traps), with both libraries on the loader's path.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)

if(NOT DEVICEFW_ARMEL_SYSROOT)
  if(DEFINED ENV{DEVICEFW_ARMEL_SYSROOT})
    set(DEVICEFW_ARMEL_SYSROOT $ENV{DEVICEFW_ARMEL_SYSROOT})
  else()
    set(DEVICEFW_ARMEL_SYSROOT /var/cache/devicefw-armel/sysroot)
  endif()
endif()
set(DEVICEFW_ARMEL_SYSROOT ${DEVICEFW_ARMEL_SYSROOT} CACHE PATH "armel libraries unpacked by scripts/install-deps.sh")
# try_compile re-reads this file in a fresh project.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DEVICEFW_ARMEL_SYSROOT)
set(_armel ${DEVICEFW_ARMEL_SYSROOT})
if(NOT EXISTS ${_armel}/usr/include/fftw3.h)
  message(FATAL_ERROR "no armel sysroot at ${_armel}: run scripts/install-deps.sh build")
endif()
set(_armel_libs ${_armel}/usr/lib/arm-linux-gnueabi ${_armel}/lib/arm-linux-gnueabi)

# The sysroot's headers of its own architecture (opensslconf.h) are where
# multiarch puts them.
set(CMAKE_C_FLAGS_INIT "-march=armv5te -isystem ${_armel}/usr/include/arm-linux-gnueabi")
set(CMAKE_CXX_FLAGS_INIT "-march=armv5te -isystem ${_armel}/usr/include/arm-linux-gnueabi")
# The sysroot's libraries need each other at link time (libtirpc links the
# Kerberos GSS-API chain, that one libcrypto).
string(REPLACE ";" ":" _rpath_link "${_armel_libs}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_rpath_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_rpath_link}")

set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabi ${_armel})
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config reads only the sysroot's .pc files and prefixes their paths.
set(ENV{PKG_CONFIG_LIBDIR} ${_armel}/usr/lib/arm-linux-gnueabi/pkgconfig:${_armel}/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${_armel})
set(ENV{PKG_CONFIG_PATH} "")

string(REPLACE ";" ":" _ld_path "${_armel_libs}")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-cpu;arm926;-L;/usr/arm-linux-gnueabi;-E;LD_LIBRARY_PATH=${_ld_path})
