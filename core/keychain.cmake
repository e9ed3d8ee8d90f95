# lockwell_keychain: the keychain store (included from core/CMakeLists.txt).
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)

add_library(lockwell_keychain STATIC
  keychain/keychain.cpp
  keychain/libsecret_store.cpp
  keychain/file_store.cpp
  keychain/env_store.cpp
)
target_include_directories(lockwell_keychain PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(lockwell_keychain PUBLIC lockwell_core PRIVATE PkgConfig::LIBSECRET)
lockwell_register_library(lockwell_keychain)

lockwell_add_test(NAME keychain_test SOURCES keychain/keychain_test.cpp
  LIBS lockwell_keychain LABELS keyring)
lockwell_add_test(NAME keychain_file_store_test SOURCES keychain/file_store_test.cpp
  LIBS lockwell_keychain)
