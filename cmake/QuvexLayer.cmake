include(${CMAKE_CURRENT_LIST_DIR}/QuvexPrecompile.cmake)

# quvex_layer(NAME DEPENDS lib...): a static library made of every .cpp in the
# current directory. Sources are globbed so that adding a file needs no edit here.
function(quvex_layer name)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPENDS})
    quvex_precompile_library(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPENDS})
  endif()
endfunction()

# quvex_program(NAME SOURCES... ): a deliverable program, linked with tcmalloc_minimal
# as its allocator unless this is a sanitizer build (the sanitizers bring their own).
function(quvex_link_allocator target)
  if(QX_SANITIZE STREQUAL "")
    find_library(TCMALLOC_MINIMAL NAMES tcmalloc_minimal REQUIRED)
    target_link_libraries(${target} PRIVATE ${TCMALLOC_MINIMAL})
  endif()
endfunction()

# quvex_program_layer(LIBRARY PROGRAM DEPENDS lib...): the layer of a deliverable. Every .cpp of the
# current directory but main.cpp forms the static library LIBRARY (which the tests link); main.cpp
# alone is the program, linked with the allocator.
function(quvex_program_layer library program)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(sources)
    add_library(${library} STATIC ${sources})
    target_include_directories(${library} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${library} PUBLIC ${ARG_DEPENDS})
    quvex_precompile_library(${library})
  else()
    add_library(${library} INTERFACE)
    target_include_directories(${library} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${library} INTERFACE ${ARG_DEPENDS})
  endif()
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
    add_executable(${program} main.cpp)
    target_link_libraries(${program} PRIVATE ${library})
    quvex_link_allocator(${program})
  endif()
endfunction()
