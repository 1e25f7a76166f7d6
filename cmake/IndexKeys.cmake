# kv3_add_index_keys_library(NAME KEYFILE...): a static library NAME that defines
# CompiledIndexKeys::keys() (src/app/CompiledIndexKeys.h) with the Ed25519 public keys of the key
# files given, as `kv3-publish keygen --ed25519` writes them: one line
# "kv3-index-ed25519-public <64 lower-case hex digits>". Anything else stops the configuration.
# No key files: a program that trusts no index key and fetches no index.
function(kv3_add_index_keys_library name)
    set(bytes "")
    set(count 0)
    set(sources "")
    foreach(keyfile IN LISTS ARGN)
        if(NOT IS_ABSOLUTE "${keyfile}")
            set(keyfile "${PROJECT_SOURCE_DIR}/${keyfile}")
        endif()
        if(NOT EXISTS "${keyfile}" OR IS_DIRECTORY "${keyfile}")
            message(FATAL_ERROR "KV3_INDEX_PUBLIC_KEYS: '${keyfile}' is not a file. Give the public "
                "index key files that kv3-publish keygen --ed25519 writes (ed25519-public.key).")
        endif()
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${keyfile}")
        file(READ "${keyfile}" text)
        if(NOT text MATCHES "^kv3-index-ed25519-public ([0-9a-f]+)\n?$")
            message(FATAL_ERROR "KV3_INDEX_PUBLIC_KEYS: '${keyfile}' is not a public index key file "
                "(one line \"kv3-index-ed25519-public <64 hex digits>\"; kv3-publish keygen --ed25519 "
                "writes it as ed25519-public.key; never give the private key).")
        endif()
        set(hex "${CMAKE_MATCH_1}")
        string(LENGTH "${hex}" length)
        if(NOT length EQUAL 64)
            message(FATAL_ERROR "KV3_INDEX_PUBLIC_KEYS: '${keyfile}' holds a key of ${length} hex "
                "digits; an Ed25519 public key has 64.")
        endif()
        string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," key_bytes "${hex}")
        string(APPEND bytes "    {${key_bytes}},\n")
        math(EXPR count "${count} + 1")
        string(APPEND sources " ${keyfile}")
    endforeach()
    if(count EQUAL 0)
        # An array needs an element; the count says there is no key.
        set(bytes "    {0},\n")
        set(sources " (none)")
    endif()
    set(kv3_index_key_bytes "${bytes}")
    set(kv3_index_key_count "${count}")
    set(kv3_index_key_sources "${sources}")
    set(generated "${CMAKE_CURRENT_BINARY_DIR}/${name}/CompiledIndexKeys.cpp")
    configure_file("${PROJECT_SOURCE_DIR}/src/app/CompiledIndexKeys.cpp.in" "${generated}" @ONLY)
    add_library(${name} STATIC "${PROJECT_SOURCE_DIR}/src/app/CompiledIndexKeys.h" "${generated}")
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src/app")
    target_link_libraries(${name} PUBLIC kv3_common Qt6::Core)
endfunction()
