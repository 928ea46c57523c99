# Installs odesuite into a scratch prefix and builds the outside program in consumer/ against
# the installed copy, the two ways a user would: cmake -P consume_installed.cmake with
#   STEP=install       cmake --install of the project's build tree into PREFIX (emptied first)
#   STEP=find_package  configure and build consumer/ with find_package(odesuite), then run it
#   STEP=pkg_config    compile consumer/main.cpp with the flags of `pkg-config --cflags --libs
#                      odesuite` alone, then run it
# and BUILD_DIR (the project's build tree), PUBLIC_HEADERS (the source folder of the public
# headers), PREFIX, LIBDIR and INCLUDEDIR (the install layout under it), WORK (scratch folder of
# the step), CXX (the compiler), CXX_FLAGS (flags the library was built with that its users need
# too, such as the sanitizers'), GENERATOR and CONFIG.
cmake_minimum_required(VERSION 3.20)

function(run_or_fail what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}\n${err}")
  endif()
  message(STATUS "${what}: ok\n${out}")
endfunction()

function(require_installed relative)
  if(NOT EXISTS "${PREFIX}/${relative}")
    message(FATAL_ERROR "the install left no ${relative} under ${PREFIX}")
  endif()
endfunction()

set(consumer "${CMAKE_CURRENT_LIST_DIR}/consumer")
separate_arguments(extra_flags UNIX_COMMAND "${CXX_FLAGS}")

if(STEP STREQUAL "install")
  file(REMOVE_RECURSE "${PREFIX}")
  run_or_fail("cmake --install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}" --config "${CONFIG}")
  foreach(file ${INCLUDEDIR}/odesuite/odesuite.hpp ${LIBDIR}/libodesuite.a
          ${LIBDIR}/cmake/odesuite/odesuiteConfig.cmake ${LIBDIR}/cmake/odesuite/odesuiteConfigVersion.cmake
          ${LIBDIR}/cmake/odesuite/odesuiteTargets.cmake ${LIBDIR}/pkgconfig/odesuite.pc)
    require_installed(${file})
  endforeach()
  # The public headers and nothing else: the library's internals stay out of the installed tree.
  file(GLOB_RECURSE installed RELATIVE "${PREFIX}/${INCLUDEDIR}" "${PREFIX}/${INCLUDEDIR}/*")
  file(GLOB_RECURSE public RELATIVE "${PUBLIC_HEADERS}" "${PUBLIC_HEADERS}/*")
  list(SORT installed)
  list(SORT public)
  if(NOT installed STREQUAL public)
    message(FATAL_ERROR "installed headers: ${installed}; public headers: ${public}")
  endif()
elseif(STEP STREQUAL "find_package")
  file(REMOVE_RECURSE "${WORK}")
  run_or_fail("configure the consumer with find_package(odesuite)" "${CMAKE_COMMAND}" -S "${consumer}" -B "${WORK}"
    -G "${GENERATOR}" "-DCMAKE_BUILD_TYPE=${CONFIG}" "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
    "-DCMAKE_PREFIX_PATH=${PREFIX}")
  run_or_fail("build the consumer" "${CMAKE_COMMAND}" --build "${WORK}" --config "${CONFIG}")
  find_program(program consumer PATHS "${WORK}" "${WORK}/${CONFIG}" NO_DEFAULT_PATH REQUIRED)
  run_or_fail("run the consumer built with find_package" "${program}")
elseif(STEP STREQUAL "pkg_config")
  file(REMOVE_RECURSE "${WORK}")
  file(MAKE_DIRECTORY "${WORK}")
  find_program(pkg_config pkg-config REQUIRED)
  set(ENV{PKG_CONFIG_PATH} "${PREFIX}/${LIBDIR}/pkgconfig")
  execute_process(COMMAND "${pkg_config}" --cflags --libs odesuite RESULT_VARIABLE status
    OUTPUT_VARIABLE flags ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "pkg-config --cflags --libs odesuite failed:\n${err}")
  endif()
  message(STATUS "pkg-config --cflags --libs odesuite: ${flags}")
  string(FIND "${flags}" "-I${PREFIX}/${INCLUDEDIR}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the pkg-config flags do not name the installed headers under ${PREFIX}: ${flags}")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run_or_fail("compile the consumer with the pkg-config flags" "${CXX}" ${extra_flags} "${consumer}/main.cpp"
    -o "${WORK}/consumer" ${flags})
  run_or_fail("run the consumer built with pkg-config" "${WORK}/consumer")
else()
  message(FATAL_ERROR "unknown STEP '${STEP}'")
endif()
