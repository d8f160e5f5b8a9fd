# Compiles files into a binary: qel_embed_files(OUTPUT <file.cc> FUNCTION <name>
# NAMESPACE <ns> FILES ...) generates a source that defines
# `qel::i18n::EmbeddedFileSet <ns>::<name>()` holding every file by base name.
# The same file run with `cmake -P` does the generation at build time.

if(CMAKE_SCRIPT_MODE_FILE)
  set(body "")
  set(entries "")
  set(index 0)
  string(REPLACE "|" ";" files "${QEL_EMBED_FILES}")
  foreach(file ${files})
    file(READ ${file} hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    get_filename_component(base ${file} NAME)
    # A trailing zero keeps empty files legal as arrays; it is not part of the data.
    string(APPEND body "constexpr unsigned char kFile${index}[] = {${bytes}0x00};\n")
    string(APPEND entries "      {\"${base}\", std::string_view(reinterpret_cast<const char*>(kFile${index}), sizeof(kFile${index}) - 1)},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  file(WRITE ${QEL_EMBED_OUTPUT}.tmp
    "// Generated from the files it embeds; do not edit.\n"
    "#include <string_view>\n\n"
    "#include \"framework/i18n/i18n.h\"\n\n"
    "namespace {\n${body}}  // namespace\n\n"
    "namespace ${QEL_EMBED_NAMESPACE} {\n\n"
    "qel::i18n::EmbeddedFileSet ${QEL_EMBED_FUNCTION}() {\n"
    "  return qel::i18n::EmbeddedFileSet{{\n${entries}  }};\n}\n\n"
    "}  // namespace ${QEL_EMBED_NAMESPACE}\n")
  file(RENAME ${QEL_EMBED_OUTPUT}.tmp ${QEL_EMBED_OUTPUT})
  return()
endif()

set(QEL_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(qel_embed_files)
  cmake_parse_arguments(ARG "" "OUTPUT;FUNCTION;NAMESPACE" "FILES" ${ARGN})
  set(abs_files)
  foreach(file ${ARG_FILES})
    get_filename_component(abs ${file} ABSOLUTE)
    list(APPEND abs_files ${abs})
  endforeach()
  list(JOIN abs_files "|" files_arg)
  add_custom_command(
    OUTPUT ${ARG_OUTPUT}
    COMMAND ${CMAKE_COMMAND} "-DQEL_EMBED_FILES=${files_arg}" -DQEL_EMBED_OUTPUT=${ARG_OUTPUT}
            -DQEL_EMBED_FUNCTION=${ARG_FUNCTION} -DQEL_EMBED_NAMESPACE=${ARG_NAMESPACE}
            -P ${QEL_EMBED_SCRIPT}
    DEPENDS ${abs_files} ${QEL_EMBED_SCRIPT}
    COMMENT "Embedding ${ARG_FUNCTION}"
    VERBATIM)
endfunction()
