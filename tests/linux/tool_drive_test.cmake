# The pelkusb tool on the shipped library's Linux backend, drive E: behind
# the SG_IO answerer: the trace (to a file and to the system log) and the
# wire log of "info E:" are those of the same command on the simulated
# drive E:; a session recorded there replays without the device; a
# malformed PELKUSB_DRIVES is refused with one line; `each` runs one script
# on three drives behind the answerer, and reports a fourth that is not there.
#   cmake -DTOOL=... -DSHIM=... -DCAPTURE=... -DWORK=... -P tool_drive_test.cmake
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/../run_command.cmake)

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/events)
file(TOUCH ${WORK}/drive-e)
set(real ${CMAKE_COMMAND} -E env
  "LD_PRELOAD=${SHIM} ${CAPTURE}"
  PELKUSB_SGIO_DEVICE=${WORK}/drive-e PELKUSB_DRIVES=E=${WORK}/drive-e
  PELKUSB_EVENT_DIR=${WORK}/events PELKUSB_SYSLOG_CAPTURE=${WORK}/syslog
  --unset=PELKUSB_SIM)

run(${real} PELKUSB_TRACE=${WORK}/real.trace ${TOOL} --wirelog ${WORK}/real.wire info E:)
# Alike but for where each drive sits: the node PELKUSB_DRIVES names, and
# the simulated drive's name.
string(REPLACE "location:  ${WORK}/drive-e\n" "location:  NODE\n" real_output "${OUTPUT}")
run(${CMAKE_COMMAND} -E env --unset=PELKUSB_DRIVES PELKUSB_TRACE=${WORK}/sim.trace
    ${TOOL} --sim --wirelog ${WORK}/sim.wire info E:)
string(REPLACE "location:  sim:E:\n" "location:  NODE\n" OUTPUT "${OUTPUT}")
if(NOT real_output MATCHES "location:  NODE\n" OR NOT real_output STREQUAL OUTPUT)
  message(FATAL_ERROR "info E: differs\nLinux backend:\n${real_output}\nsimulated:\n${OUTPUT}")
endif()
foreach(kind wire trace)
  file(READ ${WORK}/real.${kind} real_text)
  file(READ ${WORK}/sim.${kind} sim_text)
  if(real_text STREQUAL "" OR NOT real_text STREQUAL sim_text)
    message(FATAL_ERROR "the ${kind} differs\nLinux backend:\n${real_text}\nsimulated:\n${sim_text}")
  endif()
endforeach()
if(NOT real_text MATCHES "PelkUSB_ConnectToDevice,hDevice=5")
  message(FATAL_ERROR "the trace lacks the connect:\n${real_text}")
endif()

# A session recorded on the Linux backend replays without the device: the
# same output through the recording, and replay-check finds no difference.
file(WRITE ${WORK}/steps.txt
  "info E:\nmem write E: 0x1001 --hex \"01 02 03 04 05\"\nmem read E: 0x1000 8\n"
  "vendor set E: 0x21 --hex \"aa bb\"\nvendor get E: 0x21 2\nproc call E: echo --hex \"00 01\"\n")
run(${real} ${TOOL} -q --record ${WORK}/session.jsonl script ${WORK}/steps.txt)
# A recording keeps the conversation, not where the drive sat.
string(REPLACE "location:  ${WORK}/drive-e\n" "" recorded_output "${OUTPUT}")
set(replay ${CMAKE_COMMAND} -E env --unset=PELKUSB_DRIVES --unset=PELKUSB_SIM)
run(${replay} ${TOOL} -q --sim replay:${WORK}/session.jsonl script ${WORK}/steps.txt)
if(NOT OUTPUT STREQUAL recorded_output OR NOT OUTPUT MATCHES "aa bb")
  message(FATAL_ERROR "the replay differs\nrecorded on the Linux backend:\n${recorded_output}\nreplayed:\n${OUTPUT}")
endif()
run(${replay} ${TOOL} -q replay-check ${WORK}/session.jsonl ${WORK}/steps.txt)
if(NOT OUTPUT MATCHES "replay matches: [1-9][0-9]* commands")
  message(FATAL_ERROR "replay-check of the Linux backend's recording:\n${OUTPUT}")
endif()

# PELKUSB_TRACE=syslog: the same messages, one record each.
run(${real} PELKUSB_TRACE=syslog ${TOOL} info E:)
file(STRINGS ${WORK}/sim.trace lines)
file(READ ${WORK}/syslog records)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "\r$" "" line "${line}")
  string(LENGTH "${line}" length)
  string(FIND "${records}" " ${length}:${line}\n" at)
  if(at LESS 0)
    message(FATAL_ERROR "no system log record \"${line}\" in:\n${records}")
  endif()
endforeach()
# A malformed PELKUSB_DRIVES: the library's line on standard error naming
# the entry and the fault, no drive at all, and list fails as with a
# refused simulation file.
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=PELKUSB_SIM --unset=PELKUSB_TRACE
                        "PELKUSB_DRIVES=E=/dev/sdb,F" ${TOOL} list
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(expected "pelkusb: PELKUSB_DRIVES: entry 2 \"F\": expected LETTER=/path\n"
    "pelkusb: PELKUSB_DRIVES refused, so there are no drives (see the line above)\n")
string(CONCAT expected ${expected})
if(NOT result EQUAL 3 OR NOT err STREQUAL expected OR out MATCHES "drive")
  message(FATAL_ERROR "a malformed PELKUSB_DRIVES (exit ${result}):\n${out}\nstandard error:\n${err}")
endif()

# Three drives behind the answerer, each with memory of its own: `each` runs
# the script on every drive found, and on a list with a drive that is not
# there, which fails alone.
file(TOUCH ${WORK}/drive-f ${WORK}/drive-g)
file(WRITE ${WORK}/tray.txt "mem write @ 0x100 --hex \"11 22\" --verify\nmem read @ 0x100 2\n")
set(tray ${CMAKE_COMMAND} -E env "LD_PRELOAD=${SHIM}"
  PELKUSB_SGIO_DEVICE=${WORK}/drive-e:${WORK}/drive-f:${WORK}/drive-g
  PELKUSB_DRIVES=E=${WORK}/drive-e,F=${WORK}/drive-f,G=${WORK}/drive-g
  PELKUSB_EVENT_DIR=${WORK}/events --unset=PELKUSB_SIM --unset=PELKUSB_TRACE)
run(${tray} ${TOOL} -q each ${WORK}/tray.txt)
string(REGEX REPLACE " +[0-9]+\\.[0-9][0-9]\n" "\n" table "${OUTPUT}")
if(NOT table STREQUAL "device  result  seconds\nE:      ok\nF:      ok\nG:      ok\n")
  message(FATAL_ERROR "each on the answerer's three drives:\n${OUTPUT}")
endif()
execute_process(COMMAND ${tray} ${TOOL} -q each -j 2 --devices E:,F:,H:,G: ${WORK}/tray.txt
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX REPLACE " +[0-9]+\\.[0-9][0-9]\n" "\n" table "${out}")
string(REGEX REPLACE " +seconds\n" "\n" table "${table}")
if(NOT result EQUAL 1 OR NOT table STREQUAL
   "device  result\nE:      ok\nF:      ok\nH:      line 1: no drive H: (drives: E: ${WORK}/drive-e, F: ${WORK}/drive-f, G: ${WORK}/drive-g)\nG:      ok\n")
  message(FATAL_ERROR "each with drive H: not there (exit ${result}):\n${out}${err}")
endif()
file(REMOVE_RECURSE ${WORK})
