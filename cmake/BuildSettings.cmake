# Build settings fixed per build. The core sees them as constants of the
# generated header OrvintaCore/Core/BuildSettings.hpp; the programs' property
# lists (orvinta_info_plist) take the environment, API URL and channel.

set(ORVINTA_ORGANIZATION_IDENTIFIER "com.orvinta" CACHE STRING
  "Reverse-DNS identifier that names the vault services and preference suites of dev and prod builds")
set(ORVINTA_LOCAL_DEVELOPMENT_IDENTIFIER "com.orvinta.localdev" CACHE STRING
  "Reverse-DNS identifier that names the vault service of local builds")
set(ORVINTA_DEVELOPMENT_API_HOST "api.dev.orvinta.com" CACHE STRING "API host of the dev environment")
set(ORVINTA_PRODUCTION_API_HOST "api.orvinta.com" CACHE STRING "API host of the prod environment")
set(ORVINTA_DEVELOPMENT_WEB_HOST "dev.orvinta.com" CACHE STRING "Web host of the dev environment")
set(ORVINTA_PRODUCTION_WEB_HOST "www.orvinta.com" CACHE STRING "Web host of the prod environment")
set(ORVINTA_CHALLENGE_SERVICE_HOST "challenges.cloudflare.com" CACHE STRING
  "Host that serves the human-verification challenge frames")
set(ORVINTA_HUSH_ENGINE "orvinta-amneziawg-3.0.3" CACHE STRING
  "Engine label of the obfuscated WireGuard protocol agreed with the backend (engine version 3.0.3)")
set(ORVINTA_RUSH_ENGINE "orvinta-hysteria2-rushline-v1" CACHE STRING
  "Client engine label of the QUIC proxy protocol agreed with the backend (version 1)")
set(ORVINTA_RUSH_PROOF_ENGINE "orvinta-hysteria2-rushline-poc-v1" CACHE STRING
  "Client engine label of the QUIC proxy protocol's proof-of-concept grants agreed with the backend (version 1)")
set(ORVINTA_WIREGUARD_ENGINE "orvinta-wg01-5a0c1e2b7d90" CACHE STRING
  "WireGuard engine label agreed with the backend: 25 characters, ending in the engine's 12-hex-digit revision")

set(ORVINTA_PERSONAL_DNS_SERVER_1 "1.1.1.1" CACHE STRING
  "First IPv4 address of the public DNS-over-HTTPS resolver of personal profiles in encrypted DNS mode")
set(ORVINTA_PERSONAL_DNS_SERVER_2 "1.0.0.1" CACHE STRING
  "Second IPv4 address of that resolver")
set(ORVINTA_PERSONAL_DNS_HOST "cloudflare-dns.com" CACHE STRING
  "Host of that resolver's DNS-over-HTTPS query URL (path /dns-query)")

set(ORVINTA_ENVIRONMENT "local" CACHE STRING "Build environment: local, dev or prod")
set_property(CACHE ORVINTA_ENVIRONMENT PROPERTY STRINGS local dev prod)
set(ORVINTA_API_URL "" CACHE STRING
  "API origin of the build; empty for the environment's default (local: http://127.0.0.1:18080/)")
set(ORVINTA_DISTRIBUTION_CHANNEL "" CACHE STRING
  "Distribution channel written to the property lists; \"website\" keeps preferences per program; empty for none")

set(_orvinta_dns_label "[a-z0-9]([a-z0-9-]*[a-z0-9])?")
set(_orvinta_host_regex "^${_orvinta_dns_label}(\\.${_orvinta_dns_label})*$")
set(_orvinta_reverse_dns_regex "^[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+$")
set(_orvinta_label_regex "^[A-Za-z0-9._-]+$")

foreach(setting ORVINTA_DEVELOPMENT_API_HOST ORVINTA_PRODUCTION_API_HOST ORVINTA_DEVELOPMENT_WEB_HOST
                ORVINTA_PRODUCTION_WEB_HOST ORVINTA_CHALLENGE_SERVICE_HOST)
  if(NOT "${${setting}}" MATCHES "${_orvinta_host_regex}")
    message(FATAL_ERROR "${setting} must be a DNS host name in lower case, not \"${${setting}}\"")
  endif()
endforeach()
foreach(setting ORVINTA_PERSONAL_DNS_SERVER_1 ORVINTA_PERSONAL_DNS_SERVER_2)
  if(NOT "${${setting}}" MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$")
    message(FATAL_ERROR "${setting} must be an IPv4 address, not \"${${setting}}\"")
  endif()
endforeach()
if(NOT "${ORVINTA_PERSONAL_DNS_HOST}" MATCHES "${_orvinta_host_regex}")
  message(FATAL_ERROR "ORVINTA_PERSONAL_DNS_HOST must be a DNS host name in lower case")
endif()
foreach(setting ORVINTA_ORGANIZATION_IDENTIFIER ORVINTA_LOCAL_DEVELOPMENT_IDENTIFIER)
  if(NOT "${${setting}}" MATCHES "${_orvinta_reverse_dns_regex}")
    message(FATAL_ERROR "${setting} must be a reverse-DNS identifier, not \"${${setting}}\"")
  endif()
endforeach()
foreach(setting ORVINTA_HUSH_ENGINE ORVINTA_RUSH_ENGINE ORVINTA_RUSH_PROOF_ENGINE)
  if(NOT "${${setting}}" MATCHES "${_orvinta_label_regex}")
    message(FATAL_ERROR "${setting} may hold only letters, digits, '.', '_' and '-', not \"${${setting}}\"")
  endif()
endforeach()
string(LENGTH "${ORVINTA_WIREGUARD_ENGINE}" _orvinta_wg_length)
set(_orvinta_wg_revision "")
if(_orvinta_wg_length EQUAL 25)
  string(SUBSTRING "${ORVINTA_WIREGUARD_ENGINE}" 13 12 _orvinta_wg_revision)
endif()
if(NOT "${ORVINTA_WIREGUARD_ENGINE}" MATCHES "${_orvinta_label_regex}" OR NOT _orvinta_wg_revision MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "ORVINTA_WIREGUARD_ENGINE must be 25 characters ending in a 12-hex-digit revision, not \"${ORVINTA_WIREGUARD_ENGINE}\"")
endif()
if(NOT ORVINTA_ENVIRONMENT MATCHES "^(local|dev|prod)$")
  message(FATAL_ERROR "ORVINTA_ENVIRONMENT must be local, dev or prod, not \"${ORVINTA_ENVIRONMENT}\"")
endif()

if(ORVINTA_API_URL STREQUAL "")
  if(ORVINTA_ENVIRONMENT STREQUAL "dev")
    set(ORVINTA_EFFECTIVE_API_URL "https://${ORVINTA_DEVELOPMENT_API_HOST}/")
  elseif(ORVINTA_ENVIRONMENT STREQUAL "prod")
    set(ORVINTA_EFFECTIVE_API_URL "https://${ORVINTA_PRODUCTION_API_HOST}/")
  else()
    set(ORVINTA_EFFECTIVE_API_URL "http://127.0.0.1:18080/")
  endif()
else()
  set(ORVINTA_EFFECTIVE_API_URL "${ORVINTA_API_URL}")
endif()
if(NOT ORVINTA_EFFECTIVE_API_URL MATCHES "^https?://[^ \t\r\n\"\\\\]+$")
  message(FATAL_ERROR "ORVINTA_API_URL must be an http or https URL, not \"${ORVINTA_EFFECTIVE_API_URL}\"")
endif()
if(NOT ORVINTA_DISTRIBUTION_CHANNEL MATCHES "^[A-Za-z0-9._-]*$")
  message(FATAL_ERROR "ORVINTA_DISTRIBUTION_CHANNEL may hold only letters, digits, '.', '_' and '-'")
endif()

# orvinta_info_plist(<executable> [<key> <value>]...) compiles the program's
# information property list into it: the build's "OrvintaEnvironment",
# "OrvintaAPIURL", "OrvintaDistributionChannel" (when set) and
# "CFBundleShortVersionString" and "CFBundleVersion" (the project version),
# then the given pairs, which win over those. Read at run time through platform/MainBundle.hpp.
function(orvinta_info_plist target)
  set(pairs
    OrvintaEnvironment "${ORVINTA_ENVIRONMENT}"
    OrvintaAPIURL "${ORVINTA_EFFECTIVE_API_URL}"
    CFBundleShortVersionString "${PROJECT_VERSION}"
    # The window takes the installed service for its own when both carry
    # this build's version.
    CFBundleVersion "${PROJECT_VERSION}")
  if(NOT ORVINTA_DISTRIBUTION_CHANNEL STREQUAL "")
    list(APPEND pairs OrvintaDistributionChannel "${ORVINTA_DISTRIBUTION_CHANNEL}")
  endif()
  list(APPEND pairs ${ARGN})
  list(LENGTH pairs count)
  math(EXPR odd "${count} % 2")
  if(odd)
    message(FATAL_ERROR "orvinta_info_plist(${target}): keys and values must come in pairs")
  endif()
  set(entries "")
  math(EXPR last "${count} - 1")
  foreach(index RANGE 0 ${last} 2)
    math(EXPR next "${index} + 1")
    list(GET pairs ${index} key)
    list(GET pairs ${next} value)
    foreach(text IN ITEMS "${key}" "${value}")
      string(FIND "${text}" ")orvinta_info\"" clash)
      if(NOT clash EQUAL -1)
        message(FATAL_ERROR "orvinta_info_plist(${target}): unusable text \"${text}\"")
      endif()
    endforeach()
    string(APPEND entries "    {R\"orvinta_info(${key})orvinta_info\", R\"orvinta_info(${value})orvinta_info\"},\n")
  endforeach()
  set(source "${CMAKE_CURRENT_BINARY_DIR}/${target}_InfoPlist.cpp")
  file(CONFIGURE OUTPUT "${source}" @ONLY CONTENT
"// Generated by orvinta_info_plist: the information property list of ${target}.
#include \"platform/MainBundle.hpp\"

namespace {
[[maybe_unused]] const bool installed = orvinta::platform::mainbundle::installInfoDictionary({
@entries@});
}  // namespace
")
  target_sources(${target} PRIVATE "${source}")
  target_link_libraries(${target} PRIVATE OrvintaPlatform)
endfunction()
