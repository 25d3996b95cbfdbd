cmake_minimum_required(VERSION 3.25)
# Wraps page.html in a C++ raw string literal: cmake -DIN=page.html -DOUT=page_resource.cc -P embed_page.cmake
#
# The delimiter is chosen so that the page text cannot end the literal early: the
# first of page0, page1, ... whose closing sequence does not occur in the text.
file(READ "${IN}" text)
set(n 0)
while(TRUE)
  set(delim "page${n}")
  string(FIND "${text}" ")${delim}\"" at)
  if(at EQUAL -1)
    break()
  endif()
  math(EXPR n "${n} + 1")
endwhile()
set(out "// Generated from page.html at build time; edit that file instead.\n")
string(APPEND out "#include <string_view>\n\nnamespace sonwick {\n\n")
string(APPEND out "extern const std::string_view kControlPage;\n")
string(APPEND out "const std::string_view kControlPage = R\"${delim}(${text})${delim}\";\n\n")
string(APPEND out "}  // namespace sonwick\n")
# Rewritten only when changed, so an unchanged page does not rebuild the library.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL out)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${out}")
