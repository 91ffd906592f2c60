# The keys the programs are built with. A release build names the maker's CA certificate and the
# backend's login public key, and holds no private key at all; any other build makes a CA and a
# login key pair of its own, whose private keys never leave the build's signing folder, so that no
# two builds trust each other's files or read each other's login passwords.
set(BRINDLEWAY_MAKER_CA "" CACHE FILEPATH
    "The maker's CA certificate (PEM) the programs trust; empty: the build makes a CA of its own")
set(BRINDLEWAY_LOGIN_KEY "" CACHE FILEPATH
    "The backend's login public key (PEM) the programs encrypt the password with; empty: the build makes a pair of its own")
find_program(OPENSSL_EXECUTABLE openssl REQUIRED)
set(BRINDLEWAY_SIGNING_DIR ${CMAKE_BINARY_DIR}/signing)

# One key the programs are built with, chosen by the cache variable `option`: the file it names,
# with no private half in this build (and nothing left of a pair this build folder made before), or
# the pair `own_public` and `own_private` this build makes in its signing folder. Sets `public_var`
# and `private_var`; `given_message` is said when the file is given. CERTIFICATE: the given file
# must be a PEM certificate.
function(brindleway_build_key option own_public own_private public_var private_var given_message)
    cmake_parse_arguments(ARG "CERTIFICATE" "" "" ${ARGN})
    set(given ${${option}})
    if(given)
        if(NOT EXISTS ${given})
            message(FATAL_ERROR "${option}: ${given} does not exist")
        endif()
        if(ARG_CERTIFICATE)
            execute_process(COMMAND ${OPENSSL_EXECUTABLE} x509 -in ${given} -noout
                            RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
            if(NOT rc EQUAL 0)
                message(FATAL_ERROR "${option}: ${given} is not a PEM certificate")
            endif()
        endif()
        file(REMOVE ${BRINDLEWAY_SIGNING_DIR}/${own_private} ${BRINDLEWAY_SIGNING_DIR}/${own_public})
        set(${public_var} ${given} PARENT_SCOPE)
        set(${private_var} "" PARENT_SCOPE)
        message(STATUS "${given_message}")
    else()
        set(${public_var} ${BRINDLEWAY_SIGNING_DIR}/${own_public} PARENT_SCOPE)
        set(${private_var} ${BRINDLEWAY_SIGNING_DIR}/${own_private} PARENT_SCOPE)
    endif()
endfunction()

brindleway_build_key(BRINDLEWAY_MAKER_CA maker_ca.pem maker_ca.key BRINDLEWAY_CA_CERT BRINDLEWAY_CA_KEY
    "Programs trust the maker's CA ${BRINDLEWAY_MAKER_CA}; this build signs nothing as the maker" CERTIFICATE)
brindleway_build_key(BRINDLEWAY_LOGIN_KEY login_public.pem login_private.key
    BRINDLEWAY_LOGIN_PUBLIC_KEY BRINDLEWAY_LOGIN_PRIVATE_KEY
    "Programs encrypt the login password with ${BRINDLEWAY_LOGIN_KEY}; this build decrypts none")

if(NOT BRINDLEWAY_MAKER_CA OR NOT BRINDLEWAY_LOGIN_KEY)
    set(KEY_DIR ${BRINDLEWAY_SIGNING_DIR})
    if(BRINDLEWAY_MAKER_CA)
        set(MAKE_CA OFF)
    else()
        set(MAKE_CA ON)
    endif()
    if(BRINDLEWAY_LOGIN_KEY)
        set(MAKE_LOGIN_KEY OFF)
    else()
        set(MAKE_LOGIN_KEY ON)
    endif()
    include(${CMAKE_CURRENT_LIST_DIR}/make_build_keys.cmake)
endif()

# The login public key the programs carry: an RSA SubjectPublicKeyInfo in PEM with CR LF line ends,
# under the name their resource gives it. A key that cannot be read so is a build error.
execute_process(COMMAND ${OPENSSL_EXECUTABLE} pkey -pubin -in ${BRINDLEWAY_LOGIN_PUBLIC_KEY} -pubout
                OUTPUT_VARIABLE _login_pem RESULT_VARIABLE _login_pem_rc ERROR_QUIET)
# The algorithm of the key must be plain RSA encryption: the programs make PKCS #1 v1.5 blocks.
execute_process(COMMAND ${OPENSSL_EXECUTABLE} asn1parse -in ${BRINDLEWAY_LOGIN_PUBLIC_KEY}
                OUTPUT_VARIABLE _login_asn1 RESULT_VARIABLE _login_asn1_rc ERROR_QUIET)
if(NOT _login_pem_rc EQUAL 0 OR NOT _login_asn1_rc EQUAL 0 OR NOT _login_asn1 MATCHES ":rsaEncryption")
    message(FATAL_ERROR "${BRINDLEWAY_LOGIN_PUBLIC_KEY} is not an RSA public key in PEM")
endif()
string(REPLACE "\n" "\r\n" _login_pem "${_login_pem}")
set(BRINDLEWAY_LOGIN_KEY_RESOURCE_DIR ${CMAKE_BINARY_DIR}/resources)
set(_login_resource ${BRINDLEWAY_LOGIN_KEY_RESOURCE_DIR}/openssl-ppkey/brindleway_20211220pubkey.pem)
set(_login_resource_old "")
if(EXISTS ${_login_resource})
    file(READ ${_login_resource} _login_resource_old)
endif()
# Written only when it changes, so that a second configure rebuilds nothing.
if(NOT _login_resource_old STREQUAL _login_pem)
    file(WRITE ${_login_resource} "${_login_pem}")
endif()
configure_file(${CMAKE_SOURCE_DIR}/resources/login_key.qrc ${BRINDLEWAY_LOGIN_KEY_RESOURCE_DIR}/login_key.qrc COPYONLY)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${BRINDLEWAY_LOGIN_PUBLIC_KEY})
