# Installs the build into a staging folder and builds a small consumer
# against it twice, through the CMake package and through pkg-config, then
# runs each consumer and the installed tool.
# Last, the Debian package is made with CPack and its contents checked.
#   cmake -DBUILD_DIR=... -DSTAGE=... -DSOURCE=... -DC_COMPILER=... -DCPACK=... -P package_test.cmake
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/../run_command.cmake)

file(REMOVE_RECURSE ${STAGE})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${STAGE}/usr)
set(prefix ${STAGE}/usr)
file(GLOB_RECURSE pc_files ${prefix}/*/pelkusb.pc)
list(LENGTH pc_files count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one pelkusb.pc under ${prefix}, found: ${pc_files}")
endif()
get_filename_component(pc_dir ${pc_files} DIRECTORY)
get_filename_component(libdir ${pc_dir} DIRECTORY)

foreach(file include/PelkUSB.h bin/pelkusb lib/udev/rules.d/60-pelkusb.rules)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
file(GLOB libraries ${libdir}/libpelkusb.so.*.*.*)
if(NOT libraries)
  message(FATAL_ERROR "no versioned libpelkusb.so.X.Y.Z in ${libdir}")
endif()
run(readelf -d ${libraries})
if(NOT OUTPUT MATCHES "Library soname: \\[libpelkusb\\.so\\.[0-9]+\\]")
  message(FATAL_ERROR "libpelkusb has no SONAME libpelkusb.so.N:\n${OUTPUT}")
endif()
file(READ ${prefix}/lib/udev/rules.d/60-pelkusb.rules rules)
if(NOT rules MATCHES "GROUP=\"plugdev\"")
  message(FATAL_ERROR "the udev rules give no access to plugdev:\n${rules}")
endif()

# find_package(PelkUSB) and PelkUSB::pelkusb.
set(consumer ${STAGE}/consumer-cmake)
run(${CMAKE_COMMAND} -S ${SOURCE}/consumer -B ${consumer} -DCMAKE_C_COMPILER=${C_COMPILER}
    -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${consumer})
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${consumer}/consumer)

# pkg-config, through the installed file alone.
run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pc_dir} PKG_CONFIG_LIBDIR=${pc_dir}
    pkg-config --cflags --libs pelkusb)
string(STRIP "${OUTPUT}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${C_COMPILER} ${SOURCE}/consumer/consumer.c ${flags} -o ${STAGE}/consumer-pkg-config)
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${STAGE}/consumer-pkg-config)

# The installed tool on the installed library.
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${prefix}/bin/pelkusb --help)

# The Debian package.
run(${CPACK} -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${STAGE}/deb)
file(GLOB debs ${STAGE}/deb/pelkusb_*.deb)
if(NOT debs)
  message(FATAL_ERROR "cpack made no pelkusb_*.deb")
endif()
run(dpkg-deb -c ${debs})
foreach(file usr/include/PelkUSB.h usr/bin/pelkusb usr/lib/udev/rules.d/60-pelkusb.rules pelkusb.pc
             PelkUSBConfig.cmake libpelkusb.so.0)
  if(NOT OUTPUT MATCHES "${file}")
    message(FATAL_ERROR "the Debian package lacks ${file}:\n${OUTPUT}")
  endif()
endforeach()
file(REMOVE_RECURSE ${STAGE})
