# velmora_embed_file(OUTPUT SYMBOL FILE): writes a C++ source that holds FILE's bytes as
# `const unsigned char SYMBOL[]` and `const size_t SYMBOL_size`. Reconfigures when FILE changes.
function(velmora_embed_file output symbol file)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){16})" "\\1\n  " bytes "${bytes}")
  file(WRITE ${output}.tmp
    "// Generated from ${file}; do not edit.\n"
    "#include <cstddef>\n"
    "extern const unsigned char ${symbol}[] = {\n  ${bytes}\n};\n"
    "extern const size_t ${symbol}_size = ${size};\n")
  file(COPY_FILE ${output}.tmp ${output} ONLY_IF_DIFFERENT)
endfunction()
