# Deployment values: fixed when the tool is built, checked here so that a bad value stops the
# configure step with a message instead of producing a tool that cannot reach its centre.

set(CAMPUS_CENTRE_ADDRESS "127.0.0.1" CACHE STRING "IPv4 address of the centre (dotted decimal)")
set(CAMPUS_CA_FILE "" CACHE FILEPATH "PEM file of the centre's root certificate (empty: a demo CA made by the build)")
set(CAMPUS_NODES "node01=127.0.0.2;node02=127.0.0.3;node03=127.0.0.4;node04=127.0.0.5;node05=127.0.0.6;node06=127.0.0.7"
    CACHE STRING "the six result machines as id=address pairs separated by ';'")
set(CAMPUS_WEB_PORT "8443" CACHE STRING "port of the centre's web service")
set(CAMPUS_RESULT_PORT "28445" CACHE STRING "port of the centre's result interface")
set(CAMPUS_NODE_PORT "28446" CACHE STRING "port of the result machines' file service")

# Curl and the route check compare addresses as text, so only the canonical dotted form is
# accepted: four decimal numbers 0..255 without leading zeros.
function(campus_check_ipv4 what value)
  set(octet "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]|[0-9])")
  if(NOT value MATCHES "^${octet}\\.${octet}\\.${octet}\\.${octet}$")
    message(FATAL_ERROR "${what}: '${value}' is not an IPv4 address in dotted decimal (like 10.1.2.3)")
  endif()
endfunction()

function(campus_check_port what value)
  if(NOT value MATCHES "^[1-9][0-9]*$" OR value GREATER 65535)
    message(FATAL_ERROR "${what}: '${value}' is not a port number from 1 to 65535")
  endif()
endfunction()

campus_check_ipv4(CAMPUS_CENTRE_ADDRESS "${CAMPUS_CENTRE_ADDRESS}")
campus_check_port(CAMPUS_WEB_PORT "${CAMPUS_WEB_PORT}")
campus_check_port(CAMPUS_RESULT_PORT "${CAMPUS_RESULT_PORT}")
campus_check_port(CAMPUS_NODE_PORT "${CAMPUS_NODE_PORT}")

list(LENGTH CAMPUS_NODES campus_node_count)
if(NOT campus_node_count EQUAL 6)
  message(FATAL_ERROR "CAMPUS_NODES: expected exactly six id=address pairs separated by ';', got ${campus_node_count}")
endif()
set(campus_node_ids "")
set(CAMPUS_NODE_ENTRIES "")
foreach(pair IN LISTS CAMPUS_NODES)
  if(NOT pair MATCHES "^([A-Za-z0-9-]+)=(.*)$")
    message(FATAL_ERROR "CAMPUS_NODES: '${pair}' is not id=address with an id of letters, digits and hyphens")
  endif()
  set(node_id "${CMAKE_MATCH_1}")
  set(node_address "${CMAKE_MATCH_2}")
  campus_check_ipv4("CAMPUS_NODES entry ${node_id}" "${node_address}")
  if(node_id IN_LIST campus_node_ids)
    message(FATAL_ERROR "CAMPUS_NODES: the id '${node_id}' appears twice")
  endif()
  list(APPEND campus_node_ids "${node_id}")
  string(APPEND CAMPUS_NODE_ENTRIES "      {\"${node_id}\", \"${node_address}\"},\n")
endforeach()

# Without a CA of its own the build targets the local demo deployment, whose root and key are
# made once per build folder; the centre simulator issues its server certificates from them.
if(CAMPUS_CA_FILE STREQUAL "")
  set(CAMPUS_DEMO_PKI_DIR "${CMAKE_BINARY_DIR}/demo-pki")
  set(campus_ca_pem "${CAMPUS_DEMO_PKI_DIR}/ca.pem")
  set(CAMPUS_DEMO_CA_KEY "${CAMPUS_DEMO_PKI_DIR}/ca.key")
  if(NOT EXISTS "${campus_ca_pem}" OR NOT EXISTS "${CAMPUS_DEMO_CA_KEY}")
    find_program(CAMPUS_OPENSSL openssl REQUIRED)
    file(MAKE_DIRECTORY "${CAMPUS_DEMO_PKI_DIR}")
    execute_process(
      COMMAND "${CAMPUS_OPENSSL}" req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1
              -nodes -keyout "${CAMPUS_DEMO_CA_KEY}" -out "${campus_ca_pem}" -days 3650
              -subj "/CN=campus-download demo CA"
              -addext "basicConstraints=critical,CA:TRUE"
              -addext "keyUsage=critical,keyCertSign,cRLSign"
      RESULT_VARIABLE campus_openssl_result OUTPUT_QUIET ERROR_VARIABLE campus_openssl_error)
    if(NOT campus_openssl_result EQUAL 0)
      message(FATAL_ERROR "could not make the demo CA: ${campus_openssl_error}")
    endif()
  endif()
else()
  set(campus_ca_pem "${CAMPUS_CA_FILE}")
  set(CAMPUS_DEMO_CA_KEY "")
endif()

if(NOT EXISTS "${campus_ca_pem}")
  message(FATAL_ERROR "CAMPUS_CA_FILE: '${campus_ca_pem}' does not exist")
endif()
file(READ "${campus_ca_pem}" CAMPUS_CA_PEM)
if(NOT CAMPUS_CA_PEM MATCHES "-----BEGIN CERTIFICATE-----")
  message(FATAL_ERROR "CAMPUS_CA_FILE: '${campus_ca_pem}' holds no PEM certificate")
endif()
if(CAMPUS_CA_PEM MATCHES "\\)pem\"")
  message(FATAL_ERROR "CAMPUS_CA_FILE: '${campus_ca_pem}' cannot be embedded")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${campus_ca_pem}")

configure_file("${CMAKE_CURRENT_LIST_DIR}/deployment-values.cpp.in"
               "${CMAKE_BINARY_DIR}/generated/deployment-values.cpp" @ONLY)
