# The OpenAPI document is assembled at build time from a head (app/api/head.openapi.json: info,
# servers, tags, the components that several areas share) and one file per area beside that area's
# routes (app/delivery/**/NAME.openapi.json, taken in path order; a new one is picked up by itself).
# openapi_assemble (cmake/openapi_assemble.cpp, built first) writes it to the build tree; its bytes
# become an include file that app/api/openapi.cpp turns into an array, so /openapi.json serves it
# byte for byte. A change to any of these files rebuilds the document and one object file.
set(KELVRA_OPENAPI_HEAD ${CMAKE_SOURCE_DIR}/app/api/head.openapi.json)
file(GLOB_RECURSE KELVRA_OPENAPI_AREAS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/app/delivery/*.openapi.json)
list(SORT KELVRA_OPENAPI_AREAS)
set(KELVRA_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set(KELVRA_OPENAPI_JSON ${KELVRA_GENERATED_DIR}/api/openapi.json)
set(KELVRA_OPENAPI_INC ${KELVRA_GENERATED_DIR}/api/openapi_json.inc)

add_executable(kelvra_openapi_assemble ${CMAKE_SOURCE_DIR}/cmake/openapi_assemble.cpp)
target_link_libraries(kelvra_openapi_assemble PRIVATE nlohmann_json::nlohmann_json)
# A tool that runs during the build keeps the warnings but none of the sanitizers or the fuzzing
# coverage of the code it serves: they would slow every build, and the coverage does not link
# outside a fuzz target.
foreach(property COMPILE_OPTIONS LINK_OPTIONS)
  get_target_property(options kelvra_openapi_assemble ${property})
  if(options)
    list(FILTER options EXCLUDE REGEX "^-f(no-)?sanitize")
    set_target_properties(kelvra_openapi_assemble PROPERTIES ${property} "${options}")
  endif()
endforeach()

add_custom_command(
  OUTPUT ${KELVRA_OPENAPI_JSON}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KELVRA_GENERATED_DIR}/api
  COMMAND kelvra_openapi_assemble ${KELVRA_OPENAPI_JSON} ${KELVRA_OPENAPI_HEAD} ${KELVRA_OPENAPI_AREAS}
  DEPENDS kelvra_openapi_assemble ${KELVRA_OPENAPI_HEAD} ${KELVRA_OPENAPI_AREAS}
  COMMENT "Assembling the OpenAPI document"
  VERBATIM)
add_custom_command(
  OUTPUT ${KELVRA_OPENAPI_INC}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${KELVRA_OPENAPI_JSON} -DOUTPUT=${KELVRA_OPENAPI_INC}
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
  DEPENDS ${KELVRA_OPENAPI_JSON} ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
  COMMENT "Embedding the OpenAPI document"
  VERBATIM)
# scripts/lint builds this target alone: the one generated header the sources include.
add_custom_target(kelvra_openapi_document DEPENDS ${KELVRA_OPENAPI_INC})
target_sources(kelvra_delivery PRIVATE ${KELVRA_OPENAPI_INC})
target_include_directories(kelvra_delivery PRIVATE ${KELVRA_GENERATED_DIR})
set_source_files_properties(${CMAKE_SOURCE_DIR}/app/api/openapi.cpp PROPERTIES OBJECT_DEPENDS ${KELVRA_OPENAPI_INC})
