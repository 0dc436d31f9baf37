# cmake -DSRC=in -DOUT=out -DCHARSET=CP949|ASCII -DVERSION=x.y.z -P windows-text.cmake
#
# A text for Windows from its source in the tree (UTF-8, LF): @VERSION@ filled
# in, CR LF line ends,
# then the given character set through iconv, which fails on any character
# the set lacks, so a guide never ships with a character Notepad cannot show.
cmake_minimum_required(VERSION 3.25)
file(READ "${SRC}" text)
string(REPLACE "@VERSION@" "${VERSION}" text "${text}")
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUT}.crlf" "${text}")
execute_process(COMMAND iconv -f UTF-8 -t ${CHARSET} "${OUT}.crlf"
    OUTPUT_FILE "${OUT}.tmp" RESULT_VARIABLE status ERROR_VARIABLE why)
file(REMOVE "${OUT}.crlf")
if(NOT status EQUAL 0)
    file(REMOVE "${OUT}.tmp")
    message(FATAL_ERROR "${SRC}: not convertible to ${CHARSET}: ${why}")
endif()
file(RENAME "${OUT}.tmp" "${OUT}")
