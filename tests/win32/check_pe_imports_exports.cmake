# Fails unless the DLL's export table holds exactly the twelve PelkUSB_
# names, undecorated, and every DLL it imports from is a system DLL.
#   cmake -DDLL=PelkUSB.dll -DOBJDUMP=x86_64-w64-mingw32-objdump -P this
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p failed on ${DLL}")
endif()
string(REPLACE "\n" ";" lines "${out}")

set(exports "")
set(imports "")
set(in_names FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(in_names TRUE)
  elseif(in_names AND line MATCHES "^[ \t]+\\[ *[0-9]+\\] (.+)$")
    list(APPEND exports "${CMAKE_MATCH_1}")
  elseif(in_names)
    set(in_names FALSE)
  endif()
  if(line MATCHES "^[ \t]*DLL Name: (.+)$")
    list(APPEND imports "${CMAKE_MATCH_1}")
  endif()
endforeach()

list(SORT exports)
include(${CMAKE_CURRENT_LIST_DIR}/../exported_names.cmake)
set(expected ${PELKUSB_EXPORTED_NAMES})
if(NOT exports STREQUAL expected)
  message(FATAL_ERROR "export table differs:\n got: ${exports}\n want: ${expected}")
endif()

# The kernel and the C runtime that every Windows has; anything else (the
# compiler's libstdc++-6, libgcc_s, libwinpthread-1) would have to ship with
# the DLL.
if(imports STREQUAL "")
  message(FATAL_ERROR "no import table found")
endif()
foreach(dll IN LISTS imports)
  string(TOLOWER "${dll}" lower)
  if(NOT lower MATCHES "^(kernel32|msvcrt|ucrtbase|ntdll)\\.dll$" AND
     NOT lower MATCHES "^api-ms-win-[a-z0-9-]+\\.dll$")
    message(FATAL_ERROR "imports from a DLL that is not part of the system: ${dll}")
  endif()
endforeach()
message(STATUS "exports: exactly the twelve; imports: ${imports}")
