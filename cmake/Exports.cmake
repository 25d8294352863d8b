# Reads the export table and writes, from that one list:
#   <dir>/zurireziz-link.def  module definition the DLL is linked with
#                             (decorated export name = stdcall symbol, ordinal)
#   <dir>/zurireziz.def       the module definition shipped with the DLL and
#                             used to make its import libraries
# The 32-bit DLL exports the decorated stdcall names (_FreePtr@4); the 64-bit
# one, whose platform has one calling convention and no decoration, the plain
# names (FreePtr), at the same ordinals. `decorated` chooses.
#   <dir>/zurireziz-msvc.def  module definition of the MSVC import library
#                             zurireziz.lib (llvm-dlltool): on 32 bits its
#                             symbols are the stdcall names (_FreePtr@4) and
#                             bind by their fixed ordinals, as llvm-dlltool
#                             makes no by-name import of a decorated name
#                             that links under /SAFESEH; on 64 bits by name
#   <dir>/zurireziz.map       symbol list of the shared library
#   <dir>/export_table.inc    the table as C++ initialisers, for the tests
function(zr_generate_exports list_file out_dir decorated)
  file(STRINGS "${list_file}" lines REGEX "^[A-Za-z]")
  set(link_def "LIBRARY zurireziz\nEXPORTS\n")
  set(ship_def "LIBRARY zurireziz.dll\nEXPORTS\n")
  set(msvc_def "LIBRARY zurireziz.dll\nEXPORTS\n")
  set(map "{\n  global:\n")
  set(inc "")
  set(count 0)
  foreach(line IN LISTS lines)
    string(REGEX MATCH "^([A-Za-z0-9_]+)[ \t]+([0-9]+)[ \t]+([0-9]+)" matched "${line}")
    if(NOT matched)
      message(FATAL_ERROR "export table: cannot read '${line}'")
    endif()
    set(name "${CMAKE_MATCH_1}")
    set(ordinal "${CMAKE_MATCH_2}")
    set(bytes "${CMAKE_MATCH_3}")
    if(decorated)
      string(APPEND link_def "  _${name}@${bytes} = ${name}@${bytes} @${ordinal}\n")
      string(APPEND ship_def "  _${name}@${bytes} @${ordinal}\n")
      string(APPEND msvc_def "  ${name}@${bytes} @${ordinal} NONAME\n")
    else()
      string(APPEND link_def "  ${name} @${ordinal}\n")
      string(APPEND ship_def "  ${name} @${ordinal}\n")
      string(APPEND msvc_def "  ${name} @${ordinal}\n")
    endif()
    string(APPEND map "    ${name};\n")
    string(APPEND inc "{\"${name}\", ${ordinal}, ${bytes}},\n")
    math(EXPR count "${count} + 1")
  endforeach()
  string(APPEND map "  local: *;\n};\n")
  file(WRITE "${out_dir}/zurireziz-link.def" "${link_def}")
  file(WRITE "${out_dir}/zurireziz.def" "${ship_def}")
  file(WRITE "${out_dir}/zurireziz-msvc.def" "${msvc_def}")
  file(WRITE "${out_dir}/zurireziz.map" "${map}")
  file(WRITE "${out_dir}/export_table.inc" "${inc}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${list_file}")
  set(ZR_EXPORT_COUNT ${count} PARENT_SCOPE)
endfunction()

# Reads the export table and the trace's argument list beside it
# (trace_arguments.list: name and one letter an argument) and writes
# <dir>/trace_entries.inc, one ZR_TRACE_ENTRY(name, "letters") a line in the export
# table's order. Every entry point needs its line, with four argument bytes
# a letter.
function(zr_generate_trace_table list_file arguments_file out_dir)
  file(STRINGS "${arguments_file}" argument_lines REGEX "^[A-Za-z]")
  foreach(line IN LISTS argument_lines)
    if(NOT line MATCHES "^([A-Za-z0-9_]+)[ \t]+([-a-z0-9]+)[ \t]*$")
      message(FATAL_ERROR "trace arguments: cannot read '${line}'")
    endif()
    set(letters_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
  endforeach()
  file(STRINGS "${list_file}" lines REGEX "^[A-Za-z]")
  set(inc "")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "^([A-Za-z0-9_]+)[ \t]+([0-9]+)[ \t]+([0-9]+)" matched "${line}")
    set(name "${CMAKE_MATCH_1}")
    set(bytes "${CMAKE_MATCH_3}")
    if(NOT DEFINED letters_${name})
      message(FATAL_ERROR "trace arguments: no line for ${name}")
    endif()
    set(letters "${letters_${name}}")
    set(count 0)
    if(NOT letters STREQUAL "-")
      string(LENGTH "${letters}" count)
    endif()
    math(EXPR expected "${bytes} / 4")
    if(NOT count EQUAL expected)
      message(FATAL_ERROR "trace arguments: ${name} takes ${expected} arguments, its line gives ${count}")
    endif()
    string(APPEND inc "ZR_TRACE_ENTRY(${name}, \"${letters}\")\n")
  endforeach()
  file(WRITE "${out_dir}/trace_entries.inc" "${inc}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${arguments_file}")
endfunction()
