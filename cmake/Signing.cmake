# The CA whose certificate the programs trust (maker_ca.pem beside them and in the setup payload).
# A release build names the maker's certificate and holds no key at all; any other build makes a CA
# of its own whose key never leaves the build tree, so no two builds trust each other's files.
set(BRINDLEWAY_MAKER_CA "" CACHE FILEPATH
    "The maker's CA certificate (PEM) the programs trust; empty: the build makes a CA of its own")
find_program(OPENSSL_EXECUTABLE openssl REQUIRED)
set(BRINDLEWAY_OWN_CA_DIR ${CMAKE_BINARY_DIR}/signing)

if(BRINDLEWAY_MAKER_CA)
    if(NOT EXISTS ${BRINDLEWAY_MAKER_CA})
        message(FATAL_ERROR "BRINDLEWAY_MAKER_CA: ${BRINDLEWAY_MAKER_CA} does not exist")
    endif()
    execute_process(COMMAND ${OPENSSL_EXECUTABLE} x509 -in ${BRINDLEWAY_MAKER_CA} -noout
                    RESULT_VARIABLE _maker_ca_rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT _maker_ca_rc EQUAL 0)
        message(FATAL_ERROR "BRINDLEWAY_MAKER_CA: ${BRINDLEWAY_MAKER_CA} is not a PEM certificate")
    endif()
    # A build folder that made a CA of its own before keeps no key of it.
    file(REMOVE_RECURSE ${BRINDLEWAY_OWN_CA_DIR})
    set(BRINDLEWAY_CA_CERT ${BRINDLEWAY_MAKER_CA})
    set(BRINDLEWAY_CA_KEY "")
    message(STATUS "Programs trust the maker's CA ${BRINDLEWAY_MAKER_CA}; this build signs nothing as the maker")
else()
    set(CA_DIR ${BRINDLEWAY_OWN_CA_DIR})
    include(${CMAKE_CURRENT_LIST_DIR}/make_build_ca.cmake)
    set(BRINDLEWAY_CA_CERT ${BRINDLEWAY_OWN_CA_DIR}/maker_ca.pem)
    set(BRINDLEWAY_CA_KEY ${BRINDLEWAY_OWN_CA_DIR}/maker_ca.key)
endif()
