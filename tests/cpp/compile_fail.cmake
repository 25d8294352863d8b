# Compiles one case of dangling_views.cpp: -DCASE=named must compile; any
# other case must fail, with a message that names the deleted member MEMBER.
#   cmake -DCOMPILER=... -DINCLUDE=... -DSOURCE=... -DCASE=... [-DMEMBER=...] -P compile_fail.cmake
execute_process(
  COMMAND "${COMPILER}" -std=c++17 -fsyntax-only -I "${INCLUDE}" "-DZR_CASE_${CASE}=1" "${SOURCE}"
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(CASE STREQUAL "named")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the views of named owners do not compile:\n${output}")
  endif()
  return()
endif()
if(status EQUAL 0)
  message(FATAL_ERROR "case ${CASE} compiled: a view of a temporary was allowed")
endif()
# g++: "use of deleted function '... Bytes::as() const &&'"; clang++: "call to
# deleted member function 'as'", or for an operator "selected deleted
# operator '->'".
string(REGEX REPLACE "([-+*.?()|])" "\\\\\\1" member "${MEMBER}")
string(REGEX REPLACE "^operator" "" symbol "${member}")
if(NOT output MATCHES "deleted (member )?function[^\n]*(::|')${member}(\\(|')" AND
   NOT output MATCHES "deleted operator '${symbol}'")
  message(FATAL_ERROR "case ${CASE} failed, but not on the deleted ${MEMBER}:\n${output}")
endif()
message(STATUS "case ${CASE}: refused, the deleted ${MEMBER} named")
