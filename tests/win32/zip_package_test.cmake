# The Windows zip as a user gets it: made with CPack, unpacked, its files all
# there; a C program linked against each of its import libraries, through
# MinGW's linker (libPelkUSB.dll.a and PelkUSB.lib) and through lld-link as
# Microsoft's linker links (PelkUSB.lib, a program built for the MSVC target),
# each run through Wine on the zip's DLL, and once on its DLL with the
# simulated devices, which must find one.
#   cmake -DBUILD_DIR=... -DSTAGE=... -DSOURCE_DIR=... -DC_COMPILER=... -DCPACK=... -DEMULATOR=...
#         [-DCLANG=... -DLLD_LINK=... -DKERNEL32=...] -P zip_package_test.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../run_command.cmake)

file(REMOVE_RECURSE ${STAGE})
run(${CPACK} -G ZIP --config ${BUILD_DIR}/CPackConfig.cmake -B ${STAGE})
file(GLOB zip ${STAGE}/PelkUSB-*-win64.zip)
if(NOT zip)
  message(FATAL_ERROR "cpack made no PelkUSB-*-win64.zip in ${STAGE}")
endif()
file(MAKE_DIRECTORY ${STAGE}/unpacked)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${zip} WORKING_DIRECTORY ${STAGE}/unpacked RESULT_VARIABLE rc)
file(GLOB top LIST_DIRECTORIES true ${STAGE}/unpacked/PelkUSB-*-win64)
if(NOT rc EQUAL 0 OR NOT top)
  message(FATAL_ERROR "cannot unpack ${zip}")
endif()
set(files bin/PelkUSB.dll lib/libPelkUSB.dll.a lib/PelkUSB.lib lib/PelkUSB.def include/PelkUSB.h
          with-sim/PelkUSB.dll doc/windows.md doc/tool.md)
if(EXPECT_TOOL)
  list(APPEND files bin/pelkusb.exe with-sim/pelkusb.exe)
endif()
foreach(file IN LISTS files)
  if(NOT EXISTS ${top}/${file})
    message(FATAL_ERROR "the zip lacks ${file}")
  endif()
endforeach()
# The export list names the twelve functions and nothing else.
file(STRINGS ${top}/lib/PelkUSB.def def_names REGEX "^[ \t]+[A-Za-z_]")
list(TRANSFORM def_names REPLACE "^[ \t]+([A-Za-z_0-9]+).*" "\\1")
list(SORT def_names)
include(${CMAKE_CURRENT_LIST_DIR}/../exported_names.cmake)
if(NOT def_names STREQUAL PELKUSB_EXPORTED_NAMES)
  message(FATAL_ERROR "PelkUSB.def names ${def_names}, not ${PELKUSB_EXPORTED_NAMES}")
endif()

# Each program goes beside a DLL of the zip, as an application ships it.
set(programs "")
foreach(library libPelkUSB.dll.a PelkUSB.lib)
  string(MAKE_C_IDENTIFIER ${library} name)
  run(${C_COMPILER} -ffreestanding -nostdlib -nostartfiles -Wl,-e,mainCRTStartup ${SOURCE_DIR}/win32/zip_consumer.c
      -I${top}/include ${top}/lib/${library} -lkernel32 -o ${top}/bin/consumer_${name}.exe)
  list(APPEND programs ${top}/bin/consumer_${name}.exe)
endforeach()
if(CLANG AND LLD_LINK AND KERNEL32)
  run(${CLANG} --target=x86_64-pc-windows-msvc -ffreestanding -fno-stack-protector -O2 -c
      ${SOURCE_DIR}/win32/zip_consumer.c -I${top}/include -o ${STAGE}/msvc_consumer.obj)
  foreach(dir bin with-sim)
    run(${LLD_LINK} /nologo /entry:mainCRTStartup /subsystem:console /nodefaultlib
        ${STAGE}/msvc_consumer.obj ${top}/lib/PelkUSB.lib ${KERNEL32} /out:${top}/${dir}/msvc_consumer.exe)
  endforeach()
  list(APPEND programs ${top}/bin/msvc_consumer.exe)
else()
  message(STATUS "clang or lld-link missing: PelkUSB.lib linked by MinGW's linker only")
endif()
foreach(program IN LISTS programs)
  run(${CMAKE_COMMAND} -E env --unset=PELKUSB_SIM ${EMULATOR} ${program})
endforeach()
if(CLANG AND LLD_LINK AND KERNEL32)
  run(${CMAKE_COMMAND} -E env PELKUSB_SIM=builtin ${EMULATOR} ${top}/with-sim/msvc_consumer.exe)
  # The real DLL has no simulated devices: the same setting finds none.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PELKUSB_SIM=builtin ${EMULATOR} ${top}/bin/msvc_consumer.exe
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(rc EQUAL 0)
    message(FATAL_ERROR "bin/PelkUSB.dll found a simulated device")
  endif()
endif()
file(REMOVE_RECURSE ${STAGE})
