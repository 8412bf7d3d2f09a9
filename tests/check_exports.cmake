# Fails unless the library's dynamic symbol table defines exactly the twelve
# PelkUSB_ exports (and nothing else of ours).
execute_process(COMMAND nm -D --defined-only ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(names "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.+)$")
    list(APPEND names "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(SORT names)
set(expected
  PelkUSB_Call PelkUSB_Cfg_DeviceTimeOutGet PelkUSB_Cfg_DeviceTimeOutSet
  PelkUSB_ConnectIsAvailable PelkUSB_ConnectToDevice PelkUSB_EnumAvailableDevice
  PelkUSB_GetFirstAvailableDevice PelkUSB_GetProcAddress PelkUSB_MemoryRead
  PelkUSB_MemoryWrite PelkUSB_VenderCmd_GetData PelkUSB_VenderCmd_SetData)
list(SORT expected)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "exported symbols differ:\n got: ${names}\n want: ${expected}")
endif()
message(STATUS "exactly the twelve exports")
