# Makes the certificate authority of one build in CA_DIR: maker_ca.key (readable by its owner
# alone) and maker_ca.pem. A pair that is there already is kept. The configure step includes this
# file; `cmake -DCA_DIR=<folder> -P make_build_ca.cmake` makes a pair the same way anywhere else.
if(NOT CA_DIR)
    message(FATAL_ERROR "make_build_ca.cmake: CA_DIR is not set")
endif()
if(NOT OPENSSL_EXECUTABLE)
    find_program(OPENSSL_EXECUTABLE openssl REQUIRED)
endif()

set(_ca_key ${CA_DIR}/maker_ca.key)
set(_ca_cert ${CA_DIR}/maker_ca.pem)
if(NOT EXISTS ${_ca_key} OR NOT EXISTS ${_ca_cert})
    file(MAKE_DIRECTORY ${CA_DIR})
    # Nobody else may enter the folder, before a key is ever in it.
    file(CHMOD ${CA_DIR} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    file(WRITE ${CA_DIR}/ca.cnf
        "[req]\ndistinguished_name = dn\nx509_extensions = ca\nprompt = no\n[dn]\n"
        "[ca]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
        "subjectKeyIdentifier = hash\n")
    # A name of its own for every build's CA, so that a person reading a certificate tells them apart.
    execute_process(COMMAND ${OPENSSL_EXECUTABLE} rand -hex 8 OUTPUT_VARIABLE _ca_tag
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _ca_rc)
    if(NOT _ca_rc EQUAL 0)
        message(FATAL_ERROR "openssl rand failed")
    endif()
    execute_process(
        COMMAND ${OPENSSL_EXECUTABLE} req -x509 -new -config ${CA_DIR}/ca.cnf -newkey ec
                -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 -keyout ${_ca_key}.new -out ${_ca_cert}.new
                -subj "/O=Brindleway build/CN=Brindleway build CA ${_ca_tag}"
        RESULT_VARIABLE _ca_rc ERROR_VARIABLE _ca_err)
    if(NOT _ca_rc EQUAL 0)
        file(REMOVE ${_ca_key}.new ${_ca_cert}.new)
        message(FATAL_ERROR "openssl could not make the build's CA in ${CA_DIR}: ${_ca_err}")
    endif()
    file(CHMOD ${_ca_key}.new PERMISSIONS OWNER_READ OWNER_WRITE)
    file(RENAME ${_ca_key}.new ${_ca_key})
    file(RENAME ${_ca_cert}.new ${_ca_cert})
endif()
