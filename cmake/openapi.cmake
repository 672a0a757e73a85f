# The OpenAPI document is kept as app/api/openapi.json and built into the executable: its bytes
# become an include file that app/api/openapi.cpp turns into an array, so /openapi.json serves
# the file byte for byte and a change to it rebuilds one object file.
set(KELVRA_OPENAPI_JSON ${CMAKE_SOURCE_DIR}/app/api/openapi.json)
set(KELVRA_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set(KELVRA_OPENAPI_INC ${KELVRA_GENERATED_DIR}/api/openapi_json.inc)

add_custom_command(
  OUTPUT ${KELVRA_OPENAPI_INC}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${KELVRA_OPENAPI_JSON} -DOUTPUT=${KELVRA_OPENAPI_INC}
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
  DEPENDS ${KELVRA_OPENAPI_JSON} ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
  COMMENT "Embedding app/api/openapi.json"
  VERBATIM)
target_sources(kelvra_delivery PRIVATE ${KELVRA_OPENAPI_INC})
target_include_directories(kelvra_delivery PRIVATE ${KELVRA_GENERATED_DIR})
set_source_files_properties(${CMAKE_SOURCE_DIR}/app/api/openapi.cpp PROPERTIES OBJECT_DEPENDS ${KELVRA_OPENAPI_INC})
