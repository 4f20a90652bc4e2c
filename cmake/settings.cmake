# Build-time settings. They reach the code through generated/build_settings.hpp and are
# also written to <build dir>/quarlo-settings.json so the lab can stand in for the hosts
# a given build talks to.
set(QUARLO_API_HOST "api.quarlo.net" CACHE STRING "Default host name of the API server")
set(QUARLO_SRV_DOMAIN "quarlo.net" CACHE STRING "Domain of the SRV record that lists the API server instances")
set(QUARLO_SRV_TOKEN "5b1e3c2a-8f4d-4e6b-9a7c-1d2e3f4a5b6c" CACHE STRING "UUID of the SRV service label")
set(QUARLO_DOH_RESOLVER "1.1.1.1" CACHE STRING "IPv4 address of the DNS-over-HTTPS resolver")
set(QUARLO_CLIENT_TOKEN "0f8e7d6c-5b4a-4392-8172-6a5b4c3d2e1f" CACHE STRING "UUID sent in the API User-Agent")
set(QUARLO_SUB_TOKEN "9c8b7a69-5847-4362-a514-0f1e2d3c4b5a" CACHE STRING "UUID of the subscription upload path")
set(QUARLO_SPEEDTEST_HOST "speed.quarlo.net" CACHE STRING "Host of the default download target and trace host")
set(QUARLO_PORTCHECK_HOST "port.quarlo.net" CACHE STRING "Port-check host served through the CDN edges")
set(QUARLO_DOCS_HOST "docs.quarlo.net" CACHE STRING "Documentation host with the release downloads")
set(QUARLO_SUB_PAGE_URL "https://sub.quarlo.net/subscribe" CACHE STRING
    "Web page that turns a subscription code into a subscription (quarlo-server serves it at /subscribe)")
# Build directories made before quarlo-server served the page kept the host's root, where nothing answers.
if(QUARLO_SUB_PAGE_URL STREQUAL "https://sub.quarlo.net/")
  set(QUARLO_SUB_PAGE_URL "https://sub.quarlo.net/subscribe" CACHE STRING
      "Web page that turns a subscription code into a subscription (quarlo-server serves it at /subscribe)" FORCE)
endif()

# CMake regular expressions have no {n} counts: spell the groups out.
set(_hex "[0-9a-fA-F]")
string(REPEAT "${_hex}" 4 _hex4)
string(REPEAT "${_hex}" 8 _hex8)
string(REPEAT "${_hex}" 12 _hex12)
set(_uuid_re "^${_hex8}-${_hex4}-${_hex4}-${_hex4}-${_hex12}$")
foreach(_token QUARLO_SRV_TOKEN QUARLO_CLIENT_TOKEN QUARLO_SUB_TOKEN)
  if(NOT "${${_token}}" MATCHES "${_uuid_re}")
    message(FATAL_ERROR "${_token} must be a UUID in its 36-character 8-4-4-4-12 hexadecimal form, got '${${_token}}'")
  endif()
endforeach()
set(_octet "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])")
if(NOT "${QUARLO_DOH_RESOLVER}" MATCHES "^${_octet}\\.${_octet}\\.${_octet}\\.${_octet}$")
  message(FATAL_ERROR "QUARLO_DOH_RESOLVER must be a dotted IPv4 address, got '${QUARLO_DOH_RESOLVER}'")
endif()
foreach(_host QUARLO_API_HOST QUARLO_SRV_DOMAIN QUARLO_SPEEDTEST_HOST QUARLO_PORTCHECK_HOST QUARLO_DOCS_HOST)
  if(NOT "${${_host}}" MATCHES "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$")
    message(FATAL_ERROR "${_host} must be a DNS host name, got '${${_host}}'")
  endif()
endforeach()
if(NOT "${QUARLO_SUB_PAGE_URL}" MATCHES "^https://[^\" \\\\]+$")
  message(FATAL_ERROR "QUARLO_SUB_PAGE_URL must be an https:// URL, got '${QUARLO_SUB_PAGE_URL}'")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/settings.hpp.in
               ${CMAKE_CURRENT_BINARY_DIR}/generated/build_settings.hpp @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/quarlo-settings.json.in
               ${CMAKE_CURRENT_BINARY_DIR}/quarlo-settings.json @ONLY)
