# Writes a C++ source holding every file below WEB_DIR as a byte array, with
# a table from file name (relative to WEB_DIR, "/" separated) to bytes; the
# service serves the browser interface and the decoy pages from it.
#   cmake -DWEB_DIR=<folder> -DOUT=<file.cpp> -P embed-assets.cmake
if(NOT WEB_DIR OR NOT OUT)
  message(FATAL_ERROR "embed-assets: WEB_DIR and OUT are required")
endif()

file(GLOB_RECURSE files RELATIVE ${WEB_DIR} LIST_DIRECTORIES false ${WEB_DIR}/*)
list(SORT files)

set(arrays "")
set(table "")
set(i 0)
foreach(name IN LISTS files)
  file(READ ${WEB_DIR}/${name} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  # One line a file; a trailing 0 keeps empty files legal C++.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "// ${name}\nconst unsigned char f${i}[] = {\n    ${bytes}0};\n")
  string(APPEND table "    {\"${name}\", f${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()

set(text "// Generated from web/ by scripts/embed-assets.cmake at build time; do not edit.
#include \"api/assets.h\"

namespace tq::api {

namespace {

${arrays}
const RawFile kFiles[] = {
${table}};

}  // namespace

std::span<const RawFile> rawFiles() { return kFiles; }

}  // namespace tq::api
")

# Rewrite only on a change, so an unchanged tree does not rebuild tq_api.
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL text)
    file(TOUCH_NOCREATE ${OUT})
    return()
  endif()
endif()
file(WRITE ${OUT} "${text}")
