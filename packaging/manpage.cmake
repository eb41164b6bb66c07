# Makes one manual page from a program's own help text with help2man and
# compresses it, so that the page always says what the program's --help says.
#
#   cmake -DHELP2MAN=... -DPROGRAM=... -DSECTION=1 -DNAME="..." -DVERSION=...
#         [-DHELP_OPTION=--help-config] [-DTITLE=tavhost.ini] [-DMANUAL="File Formats"]
#         [-DINCLUDE=file.h2m] [-DCOMMANDS=ON]
#         -DOUT=page.1 -P manpage.cmake
# writes OUT.gz. TITLE replaces the program's name in the page's title (a
# page of section 5 names a file, not the program). COMMANDS adds a section
# COMMANDS with `PROGRAM CMD --help` of every command that the "Commands:"
# list of its --help names.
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
if(COMMANDS)
  execute_process(COMMAND ${PROGRAM} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} --help failed (${rc})")
  endif()
  string(REGEX MATCH "\nCommands:\n(  [a-z][^\n]*\n)+" list "${help}")
  string(REGEX MATCHALL "\n  [a-z][a-z0-9_-]*" names "${list}")
  set(section "[COMMANDS]\n")
  foreach(name ${names})
    string(STRIP "${name}" name)
    execute_process(COMMAND ${PROGRAM} ${name} --help OUTPUT_VARIABLE text RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${PROGRAM} ${name} --help failed (${rc})")
    endif()
    # Plain text in roff: a backslash is \e, a line may not begin with . or '.
    string(REPLACE "\\" "\\e" text "${text}")
    string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
    string(APPEND section ".SS \"${name}\"\n.nf\n${text}.fi\n")
  endforeach()
  if(INCLUDE)
    file(READ ${INCLUDE} extra)
    string(APPEND section "${extra}")
  endif()
  file(WRITE ${OUT}.h2m "${section}")
  list(FILTER args EXCLUDE REGEX "^--include=")
  list(APPEND args --include=${OUT}.h2m)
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
file(REMOVE ${OUT}.tmp ${OUT}.h2m)
execute_process(COMMAND gzip -n -9 -f ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed for ${OUT}")
endif()
