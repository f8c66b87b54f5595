# Lint checks (label lint): every C and C++ source formatted as .clang-format
# says, and every shell script free of shellcheck warnings. Skipped (77)
# where the tool is missing.
set(LINT_CXX_GLOBS
  bench/*.cpp bridge/*.cpp bridge/*.h common/*.cpp common/*.h fuzz/*.cpp server/*.cpp server/*.h
  server/mqtt/*.cpp server/mqtt/*.h server/http/*.cpp server/http/*.h tests/unit/*.cpp tools/btsub/*.cpp tools/timeshift/*.c)
set(LINT_SHELL_SCRIPTS
  demo.sh run-tests.sh .ci/run man/check-man.sh packaging/tests/check-install.sh
  packaging/tests/check-units.sh tests/realstack/init tests/realstack/run.sh bench/run.sh
  tools/sim/pane.sh tests/realstack/kernel.sh tests/guest/run.sh tests/guest/rootfs.sh
  packaging/maintainer/postinst packaging/maintainer/prerm packaging/maintainer/postrm tools/sim/mqtt_demo.sh)
file(GLOB LINT_TOOL_SCRIPTS RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/tools/*.sh)
list(APPEND LINT_SHELL_SCRIPTS ${LINT_TOOL_SCRIPTS})

set(globs)
foreach(g ${LINT_CXX_GLOBS})
  list(APPEND globs ${PROJECT_SOURCE_DIR}/${g})
endforeach()
file(GLOB LINT_CXX_FILES RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS ${globs})

find_program(CLANG_FORMAT NAMES clang-format-14 clang-format)
find_program(SHELLCHECK shellcheck)
if(CLANG_FORMAT)
  add_test(NAME lint.clang_format
           COMMAND ${CLANG_FORMAT} --dry-run --Werror ${LINT_CXX_FILES}
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
else()
  add_test(NAME lint.clang_format COMMAND sh -c "echo clang-format is missing; exit 77")
endif()
if(SHELLCHECK)
  add_test(NAME lint.shellcheck
           COMMAND ${SHELLCHECK} --severity=warning ${LINT_SHELL_SCRIPTS}
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
else()
  add_test(NAME lint.shellcheck COMMAND sh -c "echo shellcheck is missing; exit 77")
endif()
set_tests_properties(lint.clang_format lint.shellcheck PROPERTIES LABELS lint SKIP_RETURN_CODE 77)

# The MQTT room: no file of server/ outside server/mqtt/ includes an MQTT
# header or libmosquitto, but main.cpp (which starts the client) and the
# options (which turn it on).
add_test(NAME lint.mqtt_room
         COMMAND sh -c [[! grep -nE '^#include *[<"](mosquitto|.*mqtt)' server/*.cpp server/*.h | grep -vE '^server/(main[.]cpp|options[.](h|cpp)):']]
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(lint.mqtt_room PROPERTIES LABELS lint)

# The HTTP room likewise: libmicrohttpd and the room's headers only in
# server/http/, main.cpp (which starts the server) and the options.
add_test(NAME lint.http_room
         COMMAND sh -c [[! grep -nE '^#include *[<"](microhttpd|.*http/)' server/*.cpp server/*.h server/mqtt/*.cpp server/mqtt/*.h | grep -vE '^server/(main[.]cpp|options[.](h|cpp)):']]
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(lint.http_room PROPERTIES LABELS lint)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
# And what is compiled, not only what is included directly: no object of the
# core compiles a header of server/mqtt/ or libmosquitto, through any chain.
add_test(NAME lint.core_without_mqtt
         COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/core-headers.py ${PROJECT_BINARY_DIR}
                 server_core /server/mqtt/ mosquitto
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(lint.core_without_mqtt PROPERTIES LABELS lint SKIP_RETURN_CODE 77)
# Nor a header of server/http/ or libmicrohttpd.
add_test(NAME lint.core_without_http
         COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/core-headers.py ${PROJECT_BINARY_DIR}
                 server_core /server/http/ microhttpd
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(lint.core_without_http PROPERTIES LABELS lint SKIP_RETURN_CODE 77)
