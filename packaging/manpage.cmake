# Makes one manual page from a program's own help text with help2man and
# compresses it, so that the page always says what the program's --help says.
#
#   cmake -DHELP2MAN=... -DPROGRAM=... -DSECTION=1 -DNAME="..." -DVERSION=...
#         [-DHELP_OPTION=--help-config] [-DTITLE=tavhost.ini] [-DMANUAL="File Formats"]
#         [-DINCLUDE=file.h2m]
#         -DOUT=page.1 -P manpage.cmake
# writes OUT.gz. TITLE replaces the program's name in the page's title (a
# page of section 5 names a file, not the program).
set(args --no-info --section=${SECTION} --version-string=${VERSION} --name=${NAME})
if(HELP_OPTION)
  list(APPEND args --help-option=${HELP_OPTION})
endif()
if(MANUAL)
  list(APPEND args --manual=${MANUAL})
endif()
if(INCLUDE)
  list(APPEND args --include=${INCLUDE})
endif()
execute_process(COMMAND ${HELP2MAN} ${args} --output=${OUT}.tmp ${PROGRAM}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man failed for ${PROGRAM} (${rc})")
endif()
file(READ ${OUT}.tmp page)
if(TITLE)
  get_filename_component(program_name ${PROGRAM} NAME)
  string(TOUPPER "${program_name}" upper)
  string(TOUPPER "${TITLE}" title_upper)
  string(REPLACE ".TH ${upper} " ".TH ${title_upper} " page "${page}")
  string(REGEX REPLACE "\n\\.SH NAME\n[^\n]*\n" "\n.SH NAME\n${TITLE} \\\\- ${NAME}\n" page "${page}")
endif()
file(WRITE ${OUT} "${page}")
file(REMOVE ${OUT}.tmp)
execute_process(COMMAND gzip -n -9 -f ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed for ${OUT}")
endif()
