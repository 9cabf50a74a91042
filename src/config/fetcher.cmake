# SPDX-License-Identifier: MIT
# qvwebproxy-fetcher: fetching scripts by URL (file:, http:, https:, data:), shared by the system
# companion and webproxy-pac, so it is built whenever the PAC companion is. libcurl's headers
# only: the library is loaded at run time, at the first fetch over the network.
find_package(CURL)
if(NOT CURL_FOUND)
  message(FATAL_ERROR
    "Fetching PAC scripts needs libcurl's development files, which were not found. Install them "
    "(Debian: libcurl4-openssl-dev; scripts/install-deps build installs every build dependency) "
    "or configure with -DQVWEBPROXY_BUILD_PAC=OFF.")
endif()
add_library(qvwebproxy-fetcher STATIC ${CMAKE_CURRENT_LIST_DIR}/script_fetcher.cc)
target_compile_features(qvwebproxy-fetcher PUBLIC cxx_std_17)
target_include_directories(qvwebproxy-fetcher PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_include_directories(qvwebproxy-fetcher
  PRIVATE $<TARGET_PROPERTY:CURL::libcurl,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(qvwebproxy-fetcher PUBLIC ${CMAKE_DL_LIBS})
set_target_properties(qvwebproxy-fetcher PROPERTIES
  CXX_EXTENSIONS OFF
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  POSITION_INDEPENDENT_CODE ON)
qvwebproxy_set_warnings(qvwebproxy-fetcher)
