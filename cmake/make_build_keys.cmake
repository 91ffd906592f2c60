# Makes the keys of one build in KEY_DIR, a folder nobody else may enter:
# - the certificate authority (MAKE_CA): maker_ca.key and maker_ca.pem;
# - the login key pair (MAKE_LOGIN_KEY): login_private.key and login_public.pem, RSA of 2048 bits
#   with exponent 3, whose public half the programs encrypt the login password with.
# Each private key is readable by its owner alone. What is there already is kept. The configure step
# includes this file; `cmake -DKEY_DIR=<folder> -P make_build_keys.cmake` makes both anywhere else.
if(NOT KEY_DIR)
    message(FATAL_ERROR "make_build_keys.cmake: KEY_DIR is not set")
endif()
if(NOT DEFINED MAKE_CA)
    set(MAKE_CA ON)
endif()
if(NOT DEFINED MAKE_LOGIN_KEY)
    set(MAKE_LOGIN_KEY ON)
endif()
if(NOT OPENSSL_EXECUTABLE)
    find_program(OPENSSL_EXECUTABLE openssl REQUIRED)
endif()

file(MAKE_DIRECTORY ${KEY_DIR})
# Nobody else may enter the folder, before a key is ever in it.
file(CHMOD ${KEY_DIR} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

# Runs openssl with ARGN, which write `key`.new and `public`.new; a failure leaves neither behind.
function(_bw_openssl what key public)
    execute_process(COMMAND ${OPENSSL_EXECUTABLE} ${ARGN} RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        file(REMOVE ${key}.new ${public}.new)
        message(FATAL_ERROR "openssl could not make ${what} in ${KEY_DIR}: ${err}")
    endif()
endfunction()

# Makes the new private key its owner's alone and puts the new pair in place, the key first.
function(_bw_keep_pair key public)
    file(CHMOD ${key}.new PERMISSIONS OWNER_READ OWNER_WRITE)
    file(RENAME ${key}.new ${key})
    file(RENAME ${public}.new ${public})
endfunction()

set(_ca_key ${KEY_DIR}/maker_ca.key)
set(_ca_cert ${KEY_DIR}/maker_ca.pem)
if(MAKE_CA AND (NOT EXISTS ${_ca_key} OR NOT EXISTS ${_ca_cert}))
    file(WRITE ${KEY_DIR}/ca.cnf
        "[req]\ndistinguished_name = dn\nx509_extensions = ca\nprompt = no\n[dn]\n"
        "[ca]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
        "subjectKeyIdentifier = hash\n")
    # A name of its own for every build's CA, so that a person reading a certificate tells them apart.
    execute_process(COMMAND ${OPENSSL_EXECUTABLE} rand -hex 8 OUTPUT_VARIABLE _ca_tag
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _ca_rc)
    if(NOT _ca_rc EQUAL 0)
        message(FATAL_ERROR "openssl rand failed")
    endif()
    _bw_openssl("the build's CA" ${_ca_key} ${_ca_cert}
        req -x509 -new -config ${KEY_DIR}/ca.cnf -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650
        -keyout ${_ca_key}.new -out ${_ca_cert}.new -subj "/O=Brindleway build/CN=Brindleway build CA ${_ca_tag}")
    _bw_keep_pair(${_ca_key} ${_ca_cert})
endif()

set(_login_key ${KEY_DIR}/login_private.key)
set(_login_public ${KEY_DIR}/login_public.pem)
if(MAKE_LOGIN_KEY AND (NOT EXISTS ${_login_key} OR NOT EXISTS ${_login_public}))
    _bw_openssl("the build's login key" ${_login_key} ${_login_public}
        genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -pkeyopt rsa_keygen_pubexp:3 -out ${_login_key}.new)
    _bw_openssl("the build's login public key" ${_login_key} ${_login_public}
        pkey -in ${_login_key}.new -pubout -out ${_login_public}.new)
    _bw_keep_pair(${_login_key} ${_login_public})
endif()
