# SPDX-License-Identifier: MIT
# Doxygen input filter for the public headers. The headers use plain "//"
# comments, as the rest of the code does; Doxygen reads only "///" ones. Each
# header opens with its licence line, which stays a plain comment (blanked, so
# line numbers hold), then its summary, which becomes the file's page.
1{
  /SPDX-License-Identifier/{
    s|.*||
    n
  }
  s|^// \(.*\)|/// \\file\n/// \1|
  b
}
s#^\( *\)//\( \|$\)#\1///\2#
