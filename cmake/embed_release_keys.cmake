# Writes OUTPUT, a C++ unit that holds every KEYS_DIR/*.asc (armored OpenPGP
# public keys, each named by its primary key's fingerprint) as bytes, for the
# library's built-in keyring:
#
#   cmake -DKEYS_DIR=dir -DOUTPUT=file.cpp -P embed_release_keys.cmake
file(GLOB keys ${KEYS_DIR}/*.asc)
list(SORT keys)
if(NOT keys)
  message(FATAL_ERROR "No built-in keys in ${KEYS_DIR}")
endif()
set(data "")
set(table "")
set(count 0)
foreach(key ${keys})
  get_filename_component(name ${key} NAME_WE)
  if(NOT name MATCHES "^[0-9A-F]+$")
    message(FATAL_ERROR "${key}: a built-in key is named by its fingerprint in upper-case hexadecimal")
  endif()
  file(READ ${key} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n  "
         bytes "${bytes}")
  string(APPEND data "const unsigned char k_key${count}[] = {\n  ${bytes}\n};\n")
  string(APPEND table "    {\"${name}\", k_key${count}, ${size}},\n")
  math(EXPR count "${count} + 1")
endforeach()
file(WRITE ${OUTPUT}.tmp "// Generated from ${KEYS_DIR} by embed_release_keys.cmake.
#include \"release_keys.hpp\"

namespace zel {
namespace {
${data}}  // namespace

const built_in_key k_built_in_keys[] = {
${table}};
const std::size_t k_built_in_key_count = ${count};

}  // namespace zel
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
