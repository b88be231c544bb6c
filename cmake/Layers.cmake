# The layers of src/ (cmake/LayerList.cmake), bottom up: one static library each, linked only
# to the layer below it. Every layer is also linked once on its own, every object of it and
# nothing above it (the qelm_layer_check_* programs, part of every build), so a call that
# reaches up fails to link; the ctest `layers.includes` finds an include that reaches up.
include(${CMAKE_CURRENT_LIST_DIR}/LayerList.cmake)

file(GLOB_RECURSE qelm_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp)
foreach(source IN LISTS qelm_sources)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${source})
  qelm_layer_of(${rel} owner)
  if(NOT owner STREQUAL "above")
    list(APPEND qelm_layer_sources_${owner} ${source})
  endif()
endforeach()

# The mock service's fixtures document, compiled into the layer of its reader.
file(READ ${CMAKE_SOURCE_DIR}/src/systems/api/mock/fixtures.json QELM_MOCK_FIXTURES)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/systems/api/mock/fixtures.json)
configure_file(${CMAKE_SOURCE_DIR}/src/systems/api/mock/fixtures_data.cpp.in ${CMAKE_BINARY_DIR}/generated/fixtures_data.cpp @ONLY)
qelm_layer_of(records/api/types/fixtures.cpp fixtures_layer)
list(APPEND qelm_layer_sources_${fixtures_layer} ${CMAKE_BINARY_DIR}/generated/fixtures_data.cpp)

set(below "")
foreach(layer IN LISTS QELM_LAYERS)
  add_library(qelm_layer_${layer} STATIC ${qelm_layer_sources_${layer}})
  if(below)
    target_link_libraries(qelm_layer_${layer} PUBLIC qelm_layer_${below})
  endif()
  add_executable(qelm_layer_check_${layer} ${CMAKE_SOURCE_DIR}/cmake/layer_check.cpp)
  target_link_libraries(qelm_layer_check_${layer} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,qelm_layer_${layer}>")
  set(below ${layer})
endforeach()

target_include_directories(qelm_layer_platform PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(qelm_layer_platform PUBLIC
  Threads::Threads OpenSSL::Crypto OpenSSL::SSL nlohmann_json::nlohmann_json
  ICU::uc fmt::fmt Boost::headers PkgConfig::SECRET PkgConfig::LIBZIP ZLIB::ZLIB PkgConfig::QRCODEGEN ${CMAKE_DL_LIBS})
# libcurl's headers only: platform/curl_library.cpp opens the library on its first call.
target_include_directories(qelm_layer_platform PUBLIC $<TARGET_PROPERTY:CURL::libcurl,INTERFACE_INCLUDE_DIRECTORIES>)
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/platform/curl_library.cpp PROPERTIES
  COMPILE_DEFINITIONS "QELM_CURL_LIBRARY=\"${QELM_CURL_LIBRARY}\"")
# Beast lives in this one file; it compiles for minutes, so it gets no debug information.
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/platform/ws.cpp PROPERTIES COMPILE_OPTIONS "-g0")

# Every layer below the shell: what the tests, the tools and the benchmarks link.
add_library(qelm_core INTERFACE)
target_link_libraries(qelm_core INTERFACE qelm_layer_${below})
