# Doxygen input filter for the public headers. The headers use plain "//"
# comments, as the rest of the code does; Doxygen reads only "///" ones. The
# first line of each header is its summary, so it becomes the file's page.
1s|^// \(.*\)|/// \\file\n/// \1|
s#^\( *\)//\( \|$\)#\1///\2#
