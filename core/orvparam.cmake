# Parameter store: the factory web account is a build setting (the cache
# variables ORV_FACTORY_USER and ORV_FACTORY_PASSWORD), handed to the code
# through a generated header as bytes, so any text survives; the stored
# password is a crypt hash, so the store needs libcrypt.
# Included by core/CMakeLists.txt after orvcore is defined.
foreach(setting ORV_FACTORY_USER ORV_FACTORY_PASSWORD)
  string(LENGTH "${${setting}}" length)
  if(length GREATER 63)
    message(FATAL_ERROR "${setting} holds at most 63 characters")
  endif()
  string(HEX "${${setting}}" hex)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " bytes "${hex}")
  set(${setting}_BYTES "${bytes}0")
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/orvfactory.h.in ${CMAKE_CURRENT_BINARY_DIR}/generated/orvfactory.h @ONLY)
target_include_directories(orvcore PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_link_libraries(orvcore PUBLIC PkgConfig::LIBCRYPT)
