# The installed library as its users get it:
# 1. cmake --install into a prefix other than /usr: the installed tool runs on
#    the installed library with no LD_LIBRARY_PATH (its RPATH), a consumer
#    builds through the CMake package and through pkg-config, the SONAME and
#    the CMake version file follow one rule, the udev rules give access to
#    the build's devices and to nothing else;
# 2. the Debian packages made with CPack: split into the runtime library,
#    -dev and tools, stripped with their debug symbols beside, lintian clean
#    where lintian is installed, then installed into a throwaway root with
#    dpkg (never the machine's own), used there by the tool and a consumer,
#    and removed again.
#   cmake -DBUILD_DIR=... -DSTAGE=... -DSOURCE=... -DC_COMPILER=... -DCPACK=... -P package_test.cmake
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/../run_command.cmake)

# pelkusb --sim list lists the built-in simulated drive E: and scan:0.
function(check_tool tool)
  run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH --unset=PELKUSB_SIM --unset=PELKUSB_TRACE
      ${tool} --sim list)
  if(NOT OUTPUT MATCHES "E:" OR NOT OUTPUT MATCHES "scan:0")
    message(FATAL_ERROR "${tool} --sim list did not list the simulated devices:\n${OUTPUT}")
  endif()
endfunction()

# A consumer built through find_package(PelkUSB) and one through pkg-config
# alone, each run on the library of prefix.
function(check_consumers prefix libdir name)
  set(consumer ${STAGE}/consumer-cmake-${name})
  run(${CMAKE_COMMAND} -S ${SOURCE}/consumer -B ${consumer} -DCMAKE_C_COMPILER=${C_COMPILER}
      -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
  run(${CMAKE_COMMAND} --build ${consumer})
  run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${consumer}/consumer)
  set(pc_dir ${libdir}/pkgconfig)
  run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pc_dir} PKG_CONFIG_LIBDIR=${pc_dir}
      pkg-config --cflags --libs pelkusb)
  string(STRIP "${OUTPUT}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run(${C_COMPILER} ${SOURCE}/consumer/consumer.c ${flags} -o ${STAGE}/consumer-pkg-config-${name})
  run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${STAGE}/consumer-pkg-config-${name})
endfunction()

file(REMOVE_RECURSE ${STAGE})

# 1. An installation under /opt/pelkusb, as a user without a package makes.
set(prefix ${STAGE}/opt/pelkusb)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
file(GLOB_RECURSE pc_files ${prefix}/*/pelkusb.pc)
list(LENGTH pc_files count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one pelkusb.pc under ${prefix}, found: ${pc_files}")
endif()
get_filename_component(pc_dir ${pc_files} DIRECTORY)
get_filename_component(libdir ${pc_dir} DIRECTORY)
foreach(file include/PelkUSB.h include/PelkUSB_ext.h bin/pelkusb lib/udev/rules.d/60-pelkusb.rules)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
check_tool(${prefix}/bin/pelkusb)
check_consumers(${prefix} ${libdir} opt)

# One rule for the SONAME and the CMake package: the SONAME's number is the
# major version, and a request is met by the same major version when the
# installed one is not older.
file(GLOB libraries ${libdir}/libpelkusb.so.*.*.*)
if(NOT libraries)
  message(FATAL_ERROR "no versioned libpelkusb.so.X.Y.Z in ${libdir}")
endif()
run(readelf -d ${libraries})
if(NOT OUTPUT MATCHES "Library soname: \\[libpelkusb\\.so\\.([0-9]+)\\]")
  message(FATAL_ERROR "libpelkusb has no SONAME libpelkusb.so.N:\n${OUTPUT}")
endif()
set(soname_number ${CMAKE_MATCH_1})
get_filename_component(library_file ${libraries} NAME)
string(REGEX MATCH "([0-9]+)\\.([0-9]+)\\.([0-9]+)$" version ${library_file})
set(major ${CMAKE_MATCH_1})
set(minor ${CMAKE_MATCH_2})
if(NOT soname_number EQUAL major)
  message(FATAL_ERROR "SONAME libpelkusb.so.${soname_number} on version ${version}")
endif()
math(EXPR next_minor "${minor} + 1")
math(EXPR next_major "${major} + 1")
# request#compatible
foreach(case "${major}.0#TRUE" "${major}.${minor}#TRUE" "${version}#TRUE" "${major}.${next_minor}#FALSE"
             "${next_major}.0#FALSE")
  string(REPLACE "#" ";" case "${case}")
  list(GET case 0 request)
  list(GET case 1 expected)
  set(PACKAGE_FIND_VERSION ${request})
  string(REPLACE "." ";" parts ${request})
  list(GET parts 0 PACKAGE_FIND_VERSION_MAJOR)
  list(GET parts 1 PACKAGE_FIND_VERSION_MINOR)
  unset(PACKAGE_VERSION_COMPATIBLE)
  include(${libdir}/cmake/PelkUSB/PelkUSBConfigVersion.cmake)
  if(NOT "${PACKAGE_VERSION_COMPATIBLE}" STREQUAL "${expected}")
    message(FATAL_ERROR "find_package(PelkUSB ${request}) on version ${version}: compatible "
                        "\"${PACKAGE_VERSION_COMPATIBLE}\", expected ${expected}")
  endif()
endforeach()

# udev: the still-image devices and the drives' disk and generic SCSI nodes
# for the group scanner; group disk (every disk) never.
file(READ ${prefix}/lib/udev/rules.d/60-pelkusb.rules rules)
string(REGEX MATCHALL "SUBSYSTEM==\"usb\"[^\n]*GROUP=\"scanner\"" scanner_rules "${rules}")
list(LENGTH scanner_rules count)
foreach(expected "SUBSYSTEM==\"block\", ENV{DEVTYPE}==\"disk\", SUBSYSTEMS==\"usb\", ATTRS{idVendor}==\"[0-9a-f][0-9a-f][0-9a-f][0-9a-f]\", MODE=\"0660\", GROUP=\"scanner\""
                 "SUBSYSTEM==\"scsi_generic\", SUBSYSTEMS==\"usb\", ATTRS{idVendor}==\"[0-9a-f][0-9a-f][0-9a-f][0-9a-f]\", MODE=\"0660\", GROUP=\"scanner\"")
  if(NOT rules MATCHES "${expected}")
    message(FATAL_ERROR "the udev rules lack a line matching ${expected}:\n${rules}")
  endif()
endforeach()
if(NOT count EQUAL 8 OR rules MATCHES "GROUP=\"disk\"")
  message(FATAL_ERROR "the udev rules should give group scanner the eight still-image devices, "
                      "and never name group disk:\n${rules}")
endif()

# 2. The Debian packages.
run(${CPACK} -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${STAGE}/deb)
set(runtime libpelkusb${major})
# package#files it must hold#files it must not hold
set(packages
  "${runtime}#libpelkusb\\.so\\.${major} -> libpelkusb\\.so\\.${version}|/copyright|/changelog\\.gz#PelkUSB\\.h|bin/pelkusb|libpelkusb\\.so ->"
  "libpelkusb-dev#usr/include/PelkUSB\\.h|usr/include/PelkUSB_ext\\.h|libpelkusb\\.so -> libpelkusb\\.so\\.${major}|pelkusb\\.pc|PelkUSBConfig\\.cmake|PelkUSBConfigVersion\\.cmake#libpelkusb\\.so\\.${version}|bin/pelkusb"
  "pelkusb-tools#usr/bin/pelkusb|usr/lib/udev/rules\\.d/60-pelkusb\\.rules|usr/lib/[^/]*/?wireshark/plugins/pelkusb\\.lua#libpelkusb\\.so|PelkUSB\\.h")
set(debs "")
foreach(entry IN LISTS packages)
  string(REPLACE "#" ";" entry "${entry}")
  list(GET entry 0 package)
  list(GET entry 1 wanted)
  list(GET entry 2 unwanted)
  file(GLOB deb ${STAGE}/deb/${package}_${version}_*.deb)
  if(NOT deb)
    file(GLOB made ${STAGE}/deb/*)
    message(FATAL_ERROR "cpack made no ${package}_${version}_*.deb; made: ${made}")
  endif()
  list(APPEND debs ${deb})
  run(dpkg-deb -c ${deb})
  set(listing "${OUTPUT}")
  string(REPLACE "|" ";" wanted "${wanted}")
  string(REPLACE "|" ";" unwanted "${unwanted}")
  foreach(file IN LISTS wanted)
    if(NOT listing MATCHES "${file}")
      message(FATAL_ERROR "${package} lacks ${file}:\n${listing}")
    endif()
  endforeach()
  foreach(file IN LISTS unwanted)
    if(listing MATCHES "${file}")
      message(FATAL_ERROR "${package} should not hold ${file}:\n${listing}")
    endif()
  endforeach()
endforeach()
file(GLOB deb ${STAGE}/deb/libpelkusb-dev_${version}_*.deb)
run(dpkg-deb -f ${deb} Depends)
if(NOT OUTPUT MATCHES "${runtime} \\(= ${version}\\)")
  message(FATAL_ERROR "libpelkusb-dev does not depend on ${runtime} (= ${version}): ${OUTPUT}")
endif()
file(GLOB deb ${STAGE}/deb/pelkusb-tools_${version}_*.deb)
run(dpkg-deb -f ${deb} Depends)
if(NOT OUTPUT MATCHES "${runtime} \\(>= ${version}\\)")
  message(FATAL_ERROR "pelkusb-tools does not depend on ${runtime} (>= ${version}): ${OUTPUT}")
endif()

# Stripped binaries; each one's debug symbols in its -dbgsym package under
# its build id.
set(unpacked ${STAGE}/unpacked)
foreach(pair "${runtime}#usr/lib/libpelkusb.so.${version}" "pelkusb-tools#usr/bin/pelkusb")
  string(REPLACE "#" ";" pair "${pair}")
  list(GET pair 0 package)
  list(GET pair 1 binary)
  file(GLOB deb ${STAGE}/deb/${package}_${version}_*.deb)
  run(dpkg-deb -x ${deb} ${unpacked})
  run(readelf -S -n ${unpacked}/${binary})
  if(OUTPUT MATCHES "\\.debug_info" OR OUTPUT MATCHES "\\.symtab")
    message(FATAL_ERROR "${binary} of ${package} is not stripped:\n${OUTPUT}")
  endif()
  if(NOT OUTPUT MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "${binary} of ${package} has no build id:\n${OUTPUT}")
  endif()
  set(debug_file usr/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug)
  file(GLOB ddeb ${STAGE}/deb/${package}-dbgsym_${version}_*.ddeb)
  if(NOT ddeb)
    message(FATAL_ERROR "no ${package}-dbgsym package")
  endif()
  run(dpkg-deb -x ${ddeb} ${unpacked})
  run(readelf -S ${unpacked}/${debug_file})
  if(NOT OUTPUT MATCHES "\\.debug_info")
    message(FATAL_ERROR "${debug_file} of ${package}-dbgsym holds no debug information")
  endif()
endforeach()

# lintian's errors and warnings (its remarks on what it cannot know are
# answered in packaging/debian/*.lintian-overrides); the pedantic and
# informational tags are printed, not fatal.
find_program(LINTIAN lintian)
if(LINTIAN)
  execute_process(COMMAND ${LINTIAN} --pedantic --display-info --allow-root ${debs}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message(STATUS "lintian:\n${out}")
  if(out MATCHES "(^|\n)[EW]: " OR NOT result EQUAL 0)
    message(FATAL_ERROR "lintian (${result}) found errors or warnings:\n${out}${err}")
  endif()
else()
  message(STATUS "lintian not installed: the packages were not checked by it")
endif()

# Installed into a throwaway root with its own dpkg database; the system's
# own libraries are not in that database, hence --force-depends, and the
# root holds no shell for the maintainer scripts, which do nothing.
set(root ${STAGE}/root)
foreach(dir var/lib/dpkg/info var/lib/dpkg/updates var/lib/dpkg/triggers)
  file(MAKE_DIRECTORY ${root}/${dir})
endforeach()
file(TOUCH ${root}/var/lib/dpkg/status ${root}/var/lib/dpkg/available)
set(dpkg dpkg --root=${root} --force-depends --force-script-chrootless --force-not-root --log=/dev/null)
run(${dpkg} --install ${debs})
run(dpkg-query --admindir=${root}/var/lib/dpkg -W -f=\${Package}:\${Status}\n)
foreach(package ${runtime} libpelkusb-dev pelkusb-tools)
  if(NOT OUTPUT MATCHES "${package}:install ok installed")
    message(FATAL_ERROR "${package} not installed in ${root}:\n${OUTPUT}")
  endif()
endforeach()
check_tool(${root}/usr/bin/pelkusb)
check_consumers(${root}/usr ${root}/usr/lib deb)
run(${dpkg} --purge pelkusb-tools libpelkusb-dev ${runtime})
file(GLOB_RECURSE left LIST_DIRECTORIES false ${root}/usr/*)
if(left)
  message(FATAL_ERROR "files left in ${root} after the packages were purged: ${left}")
endif()
file(REMOVE_RECURSE ${STAGE})
