# The kernel modules and what they run on here.
#
# dfw_kstandin (shared): the kernel stand-in (sim/kstandin) and the SoC
# register model (sim/socmodel). It is shared so that the program or test
# that links it and every module it loads see one kernel.
#
# Each kernel/<module>/ folder with C sources becomes one loadable object,
# kmod_<module> (lib<module>.so beside the tests), compiled like a kernel
# module: C only, against the stand-in's header tree and nothing else
# (-nostdinc, no source root on the include path), every symbol hidden but the init and exit entries, so that a
# module keeps its own copies of what it links (dlopen RTLD_LOCAL).
#
# Neither folder's C sources join the dfw_kernel / dfw_sim libraries:
# CMakeLists.txt leaves them out of its folder glob (DEVICEFW_GLOB_EXCLUDE).

file(GLOB _kstandin_src CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/sim/kstandin/*.c ${CMAKE_SOURCE_DIR}/sim/socmodel/*.c)
add_library(dfw_kstandin SHARED ${_kstandin_src})
target_link_libraries(dfw_kstandin PUBLIC ${CMAKE_DL_LIBS} Threads::Threads)
set_target_properties(dfw_kstandin PROPERTIES C_VISIBILITY_PRESET default)

# The compiler's own header directory is left out too: module code uses the
# stand-in's headers only, as it would use the kernel's.
set(DEVICEFW_KMOD_FLAGS -nostdinc -D__KERNEL__ -fno-common -fvisibility=hidden)

set(DEVICEFW_KERNEL_MODULES "")
file(GLOB _kmod_dirs LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/kernel/*)
foreach(_dir ${_kmod_dirs})
  if(NOT IS_DIRECTORY ${_dir})
    continue()
  endif()
  file(GLOB _kmod_src CONFIGURE_DEPENDS ${_dir}/*.c)
  if(NOT _kmod_src)
    continue()
  endif()
  get_filename_component(_name ${_dir} NAME)
  add_library(kmod_${_name} MODULE ${_kmod_src})
  set_target_properties(kmod_${_name} PROPERTIES OUTPUT_NAME ${_name} PREFIX "lib"
                        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/kernel)
  # Only the stand-in's tree (<linux/...>, <asm/...>, <mach/...>, <rtdm/...>)
  # and the module's own folder, as a kernel build gives them: not the source
  # root, so a module cannot reach the simulator or the firmware by name.
  set_target_properties(kmod_${_name} PROPERTIES
                        INCLUDE_DIRECTORIES "${CMAKE_SOURCE_DIR}/sim/kstandin/include;${_dir}")
  target_compile_options(kmod_${_name} PRIVATE ${DEVICEFW_KMOD_FLAGS})
  target_link_libraries(kmod_${_name} PRIVATE dfw_kstandin)
  list(APPEND DEVICEFW_KERNEL_MODULES ${_name})
endforeach()

# The tests of the kernel folder load the modules from the build tree.
if(TARGET test_kernel)
  target_link_libraries(test_kernel PRIVATE dfw_kstandin)
  target_compile_definitions(test_kernel PRIVATE DFW_KMOD_DIR="${CMAKE_BINARY_DIR}/kernel")
  foreach(_name ${DEVICEFW_KERNEL_MODULES})
    add_dependencies(test_kernel kmod_${_name})
  endforeach()
endif()

# The simulator runs the firmware on the modules (sim/sim_kernel.cpp): it
# links the stand-in and loads the modules from the build tree's kernel/
# folder ($DEVICEFW_KMOD_DIR overrides it at run time), so everything that
# links dfw_sim waits for them.
target_link_libraries(dfw_sim PUBLIC dfw_kstandin)
set_source_files_properties(${CMAKE_SOURCE_DIR}/sim/sim_kernel.cpp PROPERTIES
                            COMPILE_DEFINITIONS DFW_KMOD_DIR="${CMAKE_BINARY_DIR}/kernel")
foreach(_name ${DEVICEFW_KERNEL_MODULES})
  add_dependencies(dfw_sim kmod_${_name})
endforeach()

# A real USB client (pyvisa-py over pyusb, through tests/system/vusb.py)
# against the usbtmc module on the virtual controller, without the firmware:
# the instrument program serves the controller's host side on a socket.
if(TARGET test_kernel AND NOT CMAKE_CROSSCOMPILING)
  add_executable(usbtmc_instrument ${CMAKE_SOURCE_DIR}/tests/kernel/usbhost/usbtmc_instrument.cpp)
  target_link_libraries(usbtmc_instrument PRIVATE dfw_sim dfw_kstandin)
  target_compile_definitions(usbtmc_instrument PRIVATE DFW_KMOD_DIR="${CMAKE_BINARY_DIR}/kernel")
  add_dependencies(usbtmc_instrument kmod_usbtmc)
  # Runs with the kernel folder's tests (ctest -R '^kernel\.'), so it is built with them.
  add_dependencies(test_kernel usbtmc_instrument)
  add_test(NAME kernel.usbtmc_pyvisa
           COMMAND /usr/bin/python3 -B ${CMAKE_SOURCE_DIR}/tests/kernel/usbhost/usbtmc_pyvisa.py
                   $<TARGET_FILE:usbtmc_instrument>)
  set_tests_properties(kernel.usbtmc_pyvisa PROPERTIES LABELS unit SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()
