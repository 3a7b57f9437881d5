# Helpers shared by the project's CMake files.

# The CTest resource lock that keeps the CPU-bound fuzz runs apart from the tests whose honest
# clients must be served within sub-second limits: on a 2-core machine a fuzzer beside them
# would make them fail for want of CPU, not for a fault of the service.
set(VELMORA_CPU_LOCK cpu_bound_or_timed)

# velmora_add_test(NAME SOURCES... LIBS ... [TIMED]): a GoogleTest executable registered with
# CTest. TIMED: its tests hold VELMORA_CPU_LOCK.
include(GoogleTest)
function(velmora_add_test name)
  cmake_parse_arguments(ARG "TIMED" "" "SOURCES;LIBS" ${ARGN})
  set(lock "")
  if(ARG_TIMED)
    set(lock RESOURCE_LOCK ${VELMORA_CPU_LOCK})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  find_package(GTest REQUIRED)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    VELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VELMORA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "AVAHI_COMPAT_NOWARN=1" ${lock})
endfunction()

# velmora_add_fuzzer(NAME SOURCE LIBS ... [SECONDS n] [CORPUS dir]): a libFuzzer target and a
# bounded fuzz run as a test.
function(velmora_add_fuzzer name)
  cmake_parse_arguments(ARG "" "SOURCE;SECONDS;CORPUS" "LIBS" ${ARGN})
  if(NOT VELMORA_FUZZ)
    return()
  endif()
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 20)
  endif()
  add_executable(${name} ${ARG_SOURCE})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  # New inputs go to a folder in the build tree; the seeds in the source tree stay read-only.
  set(work_corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  file(MAKE_DIRECTORY ${work_corpus})
  set(corpus_args ${work_corpus})
  if(ARG_CORPUS)
    list(APPEND corpus_args ${ARG_CORPUS})
  endif()
  add_test(NAME ${name}
    COMMAND ${name} -max_total_time=${ARG_SECONDS} -rss_limit_mb=2048 -timeout=10 ${corpus_args})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS fuzz
    ENVIRONMENT "AVAHI_COMPAT_NOWARN=1" RESOURCE_LOCK ${VELMORA_CPU_LOCK})
endfunction()

# Test accounts without real ones: a test process started with VELMORA_PAM_WRAPPER_ENV has
# pam_wrapper answer the PAM service "velmora" through pam_matrix, from the password file
# named by PAM_MATRIX_PASSWD ("user:password:velmora" lines) that the test writes itself.
# The sanitizers' runtime need not come first in the preload list, nor use deep binding.
find_library(VELMORA_PAM_WRAPPER_LIBRARY pam_wrapper)
find_file(VELMORA_PAM_MATRIX pam_matrix.so PATH_SUFFIXES pam_wrapper
  PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pam_wrapper)
set(VELMORA_PAM_WRAPPER_SERVICES ${PROJECT_BINARY_DIR}/pam_wrapper_services)
file(MAKE_DIRECTORY ${VELMORA_PAM_WRAPPER_SERVICES})
file(WRITE ${VELMORA_PAM_WRAPPER_SERVICES}/velmora
  "auth required ${VELMORA_PAM_MATRIX}\naccount required ${VELMORA_PAM_MATRIX}\n")
# The same accounts through a service that first writes the name of every user PAM is asked
# about into VELMORA_PAM_ASKED_LOG (tests that a password is never checked for some users).
find_file(VELMORA_PAM_EXEC pam_exec.so PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/security)
set(VELMORA_PAM_ASKED_LOG ${PROJECT_BINARY_DIR}/pam_wrapper_asked.log)
file(WRITE ${VELMORA_PAM_WRAPPER_SERVICES}/velmora-asked
  "auth optional ${VELMORA_PAM_EXEC} quiet log=${VELMORA_PAM_ASKED_LOG} /usr/bin/printenv PAM_USER\n"
  "auth required ${VELMORA_PAM_MATRIX}\naccount required ${VELMORA_PAM_MATRIX}\n")
set(VELMORA_PAM_WRAPPER_ENV
  "LD_PRELOAD=${VELMORA_PAM_WRAPPER_LIBRARY}"
  "PAM_WRAPPER=1"
  "PAM_WRAPPER_SERVICE_DIR=${VELMORA_PAM_WRAPPER_SERVICES}"
  "PAM_WRAPPER_DISABLE_DEEPBIND=1"
  # Debian 12's pam_wrapper (1.1.4) reads the switch under this name.
  "UID_WRAPPER_DISABLE_DEEPBIND=1"
  "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:verify_asan_link_order=0")
# Every process started with that environment makes a folder /tmp/pam.<c>, the first free name
# from one its PID picks, and exits when another process took that name between the check
# and its mkdir: tests that use it take this lock so that they do not run at once.
set(VELMORA_PAM_WRAPPER_LOCK velmora_pam_wrapper)
