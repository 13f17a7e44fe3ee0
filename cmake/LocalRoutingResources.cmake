# Script (cmake -P) that gives the build tree's routing resources the local
# environment's signing key:
#   - trust.json: the source trust list with a "local" entry for the public half
#     of KEY, its key id "local-" and the first 16 hex digits of the SHA-256 of
#     the DER public key;
#   - local-policy.json: an IPv4 split policy for "local" signed with KEY,
#     valid for 30 days from the build.
# Arguments: OPENSSL (program), KEY (PEM private key), SOURCE_TRUST (file),
# OUT (the build's routing folder), WORK (a scratch folder of the build).

foreach(argument OPENSSL KEY SOURCE_TRUST OUT WORK)
  if(NOT DEFINED ${argument})
    message(FATAL_ERROR "LocalRoutingResources: ${argument} is not set")
  endif()
endforeach()

file(MAKE_DIRECTORY ${WORK} ${OUT})

function(run_openssl)
  execute_process(COMMAND ${OPENSSL} ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGN} failed: ${error}")
  endif()
  set(openssl_output "${output}" PARENT_SCOPE)
endfunction()

function(base64_of file variable)
  run_openssl(base64 -A -in ${file})
  string(STRIP "${openssl_output}" text)
  set(${variable} "${text}" PARENT_SCOPE)
endfunction()

# The trust entry.
run_openssl(pkey -in ${KEY} -pubout -outform DER -out ${WORK}/public-key.der)
file(SHA256 ${WORK}/public-key.der key_digest)
string(SUBSTRING "${key_digest}" 0 16 key_digest)
set(key_id "local-${key_digest}")
base64_of(${WORK}/public-key.der public_key)
file(READ ${SOURCE_TRUST} trust)
string(JSON trust SET "${trust}" local
  "{\"environment\":\"local\",\"key_id\":\"${key_id}\",\"public_key_der\":\"${public_key}\",\"minimum_version\":0}")
file(WRITE ${OUT}/trust.json "${trust}\n")

# The split policy: 1.0.0.0/8 direct, the rest of the IPv4 space through the tunnel.
string(TIMESTAMP issued_epoch "%s" UTC)
math(EXPR expires_epoch "${issued_epoch} + 2592000")
set(saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} ${issued_epoch})
string(TIMESTAMP issued_at "%Y-%m-%dT%H:%M:%SZ" UTC)
set(ENV{SOURCE_DATE_EPOCH} ${expires_epoch})
string(TIMESTAMP expires_at "%Y-%m-%dT%H:%M:%SZ" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${saved_epoch}")
set(direct "\"1.0.0.0/8\"")
set(tunnel "\"0.0.0.0/8\",\"2.0.0.0/7\",\"4.0.0.0/6\",\"8.0.0.0/5\",\"16.0.0.0/4\",\"32.0.0.0/3\",\"64.0.0.0/2\",\"128.0.0.0/1\"")
string(SHA256 source_digest "${direct}")
set(payload "{\"format\":\"orvinta-cn-ipv4-v1\",\"environment\":\"local\",\"version\":${issued_epoch},\"issued_at\":\"${issued_at}\",\"expires_at\":\"${expires_at}\",\"source_sha256\":\"${source_digest}\",\"direct_ipv4\":[${direct}],\"tunnel_ipv4\":[${tunnel}],\"dns\":\"tunnel\",\"ipv6\":\"block\"}")
file(WRITE ${WORK}/local-policy-payload.json "${payload}")
run_openssl(dgst -sha256 -sign ${KEY} -out ${WORK}/local-policy-signature.der ${WORK}/local-policy-payload.json)
file(SHA256 ${WORK}/local-policy-payload.json payload_digest)
base64_of(${WORK}/local-policy-payload.json payload_text)
base64_of(${WORK}/local-policy-signature.der signature_text)
file(WRITE ${OUT}/local-policy.json
  "{\"key_id\":\"${key_id}\",\"payload\":\"${payload_text}\",\"sha256\":\"${payload_digest}\",\"signature\":\"${signature_text}\"}\n")
