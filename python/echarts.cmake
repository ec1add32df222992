# Puts the ECharts 5.4.3 script, its licence and notice into orvanta/_vendor for offline charts.
# The script is not kept in the repository; it is copied from ORVANTA_ECHARTS_DIR at build time
# and only if it is byte for byte the published build the CDN address is pinned to.
set(ORVANTA_ECHARTS_DIR "" CACHE PATH "Directory holding echarts.min.js, LICENSE and NOTICE of ECharts 5.4.3")
if(NOT ORVANTA_ECHARTS_DIR AND DEFINED ENV{ORVANTA_ECHARTS_DIR})
  set(ORVANTA_ECHARTS_DIR "$ENV{ORVANTA_ECHARTS_DIR}")
endif()
if(NOT ORVANTA_ECHARTS_DIR)
  set(ORVANTA_ECHARTS_DIR "${CMAKE_SOURCE_DIR}/../shared/echarts-5.4.3")
endif()
# Hex form of the Subresource Integrity value (sha384-BQKzmHvQ...) the charts pin.
set(ORVANTA_ECHARTS_SHA384
    "0502b3987bd02cc0809cbdd4b43040d40979b458ec0b3d70acc948500d70933a35e036244568f2c16fa9f690a3d1cc1d")

set(_echarts_js "${ORVANTA_ECHARTS_DIR}/echarts.min.js")
set(_echarts_ok OFF)
if(EXISTS "${_echarts_js}" AND EXISTS "${ORVANTA_ECHARTS_DIR}/LICENSE" AND EXISTS "${ORVANTA_ECHARTS_DIR}/NOTICE")
  file(SHA384 "${_echarts_js}" _echarts_hash)
  if(_echarts_hash STREQUAL ORVANTA_ECHARTS_SHA384)
    set(_echarts_ok ON)
  else()
    message(WARNING "ECharts at ${_echarts_js} is not the pinned 5.4.3 build (SHA-384 ${_echarts_hash}); "
                    "the wheel is built without offline charts")
  endif()
else()
  message(WARNING "No echarts.min.js, LICENSE and NOTICE in ${ORVANTA_ECHARTS_DIR}; the wheel is built "
                  "without offline charts (set ORVANTA_ECHARTS_DIR to add them)")
endif()
if(_echarts_ok)
  message(STATUS "Offline charts: ECharts 5.4.3 from ${ORVANTA_ECHARTS_DIR}")
  install(FILES "${_echarts_js}" DESTINATION orvanta/_vendor)
  install(FILES "${ORVANTA_ECHARTS_DIR}/LICENSE" DESTINATION orvanta/_vendor)
  install(FILES "${ORVANTA_ECHARTS_DIR}/NOTICE" DESTINATION orvanta/_vendor)
endif()
