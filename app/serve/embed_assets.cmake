# Turns the page's files into a C++ source so the binary serves them without touching the disk.
#   cmake -DUI_DIR=<ui folder> -DPAGE_FILES=<a,b,c> -DEXTRA_FILES=<a,b> -DOUT=<file.cpp>
#         -DVERSION=<x.y.z> [-DBUILT_DIR=<folder> -DBUILT_FILES=<a,b>] -P embed_assets.cmake
# Files named in BUILT_FILES are produced by the build (the bundled app.js) and read from
# BUILT_DIR; every other file is read from UI_DIR.
# The build id is the first eight hex digits of a SHA-256 over the page files (names and
# contents, and the version); it replaces @LOCKWELL_BUILD_ID@ in index.html so that caches never
# mix two builds. @LOCKWELL_VERSION@ becomes the application's version, which the page shows
# without asking the update server.
cmake_minimum_required(VERSION 3.25)

string(REPLACE "," ";" page_files "${PAGE_FILES}")
string(REPLACE "," ";" extra_files "${EXTRA_FILES}")
string(REPLACE "," ";" built_files "${BUILT_FILES}")

function(source_of name out)
  if(name IN_LIST built_files)
    set(${out} "${BUILT_DIR}/${name}" PARENT_SCOPE)
  else()
    set(${out} "${UI_DIR}/${name}" PARENT_SCOPE)
  endif()
endfunction()

set(digest_input "")
foreach(name IN LISTS page_files)
  source_of("${name}" path)
  file(SHA256 "${path}" file_hash)
  string(APPEND digest_input "${name}:${file_hash}\n")
endforeach()
string(APPEND digest_input "version:${VERSION}\n")
string(SHA256 build_hash "${digest_input}")
string(SUBSTRING "${build_hash}" 0 8 build_id)

function(mime_of name out)
  if(name MATCHES "\\.html$")
    set(mime "text/html; charset=utf-8")
  elseif(name MATCHES "\\.js$")
    set(mime "text/javascript; charset=utf-8")
  elseif(name MATCHES "\\.css$")
    set(mime "text/css; charset=utf-8")
  elseif(name MATCHES "\\.woff2$")
    set(mime "font/woff2")
  elseif(name MATCHES "\\.png$")
    set(mime "image/png")
  else()
    set(mime "application/octet-stream")
  endif()
  set(${out} "${mime}" PARENT_SCOPE)
endfunction()

# Emits one byte array named ${symbol} and appends its table row to ${rows_var}.
function(embed name symbol arrays_var)
  source_of("${name}" source)
  if(name STREQUAL "index.html")
    file(READ "${source}" html)
    string(REPLACE "@LOCKWELL_BUILD_ID@" "${build_id}" html "${html}")
    string(REPLACE "@LOCKWELL_VERSION@" "${VERSION}" html "${html}")
    set(source "${OUT}.index.html")
    file(WRITE "${source}" "${html}")
  endif()
  file(READ "${source}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
  set(${arrays_var} "${${arrays_var}}alignas(4) const unsigned char ${symbol}[${size}] = {\n${bytes}};\n" PARENT_SCOPE)
endfunction()

set(arrays "")
set(rows "")
set(index 0)
foreach(name IN LISTS page_files)
  embed("${name}" "kFile${index}" arrays)
  mime_of("${name}" mime)
  string(APPEND rows "    {\"/${name}\", \"${mime}\", {kFile${index}, sizeof kFile${index}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
set(extra_rows "")
foreach(name IN LISTS extra_files)
  embed("${name}" "kFile${index}" arrays)
  mime_of("${name}" mime)
  string(APPEND extra_rows "    {\"/${name}\", \"${mime}\", {kFile${index}, sizeof kFile${index}}},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE "${OUT}.tmp" "// Generated from ui/ by app/serve/embed_assets.cmake. Do not edit.
#include \"app/serve/asset_table.h\"

namespace lockwell::shell::detail {
namespace {
${arrays}}  // namespace

const char kBuildId[] = \"${build_id}\";
const EmbeddedFile kPageFiles[] = {
${rows}};
const std::size_t kPageFileCount = sizeof kPageFiles / sizeof kPageFiles[0];
const EmbeddedFile kExtraFiles[] = {
${extra_rows}};
const std::size_t kExtraFileCount = sizeof kExtraFiles / sizeof kExtraFiles[0];

}  // namespace lockwell::shell::detail
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp" "${OUT}.index.html")
