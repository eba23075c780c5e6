# The digest half of trust/: validators and the auth token. Included from
# trust/CMakeLists.txt, which builds TRUST_SOURCES into kestrel_trust.
set(VALIDATOR_SOURCES validator.cpp md5_validator.cpp auth_token.cpp)
kestrel_platform_sources(VALIDATOR_SOURCES validator md5_validator auth_token)
list(APPEND TRUST_SOURCES ${VALIDATOR_SOURCES})
list(APPEND VALIDATOR_TEST_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/validator_test.cpp
     ${CMAKE_CURRENT_SOURCE_DIR}/auth_token_test.cpp)
