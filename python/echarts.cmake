# Puts the vendored ECharts 5.4.3 script, its licence and notice into orvanta/_vendor for offline
# charts. The copy lives in third_party/ and is installed only if it is byte for byte the
# published build the CDN address is pinned to; anything else stops the build.
set(ORVANTA_ECHARTS_DIR "${CMAKE_SOURCE_DIR}/third_party/echarts-5.4.3")
# Hex form of the Subresource Integrity value (sha384-BQKzmHvQ...) the charts pin.
set(ORVANTA_ECHARTS_SHA384
    "0502b3987bd02cc0809cbdd4b43040d40979b458ec0b3d70acc948500d70933a35e036244568f2c16fa9f690a3d1cc1d")

set(_echarts_js "${ORVANTA_ECHARTS_DIR}/echarts.min.js")
foreach(_file echarts.min.js LICENSE NOTICE)
  if(NOT EXISTS "${ORVANTA_ECHARTS_DIR}/${_file}")
    message(FATAL_ERROR "The vendored ECharts copy is incomplete: ${ORVANTA_ECHARTS_DIR}/${_file} is missing")
  endif()
endforeach()
file(SHA384 "${_echarts_js}" _echarts_hash)
if(NOT _echarts_hash STREQUAL ORVANTA_ECHARTS_SHA384)
  message(FATAL_ERROR "${_echarts_js} is not the pinned ECharts 5.4.3 build: SHA-384 ${_echarts_hash}, "
                      "expected ${ORVANTA_ECHARTS_SHA384}")
endif()
install(FILES "${_echarts_js}" "${ORVANTA_ECHARTS_DIR}/LICENSE" "${ORVANTA_ECHARTS_DIR}/NOTICE"
        DESTINATION orvanta/_vendor)
