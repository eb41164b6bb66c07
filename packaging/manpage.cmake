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
  string(REGEX MATCH "\nCommands:\n(  [^\n]*\n)+" list "${help}")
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

# The help texts say "Exit status:", "Environment:" and "Files:" where the
# reader of --help looks for them; help2man keeps them in DESCRIPTION (as a
# subsection, or a paragraph that begins with the heading). A manual page
# has sections of their own for them: they move there, EXIT STATUS after
# OPTIONS and before ENVIRONMENT, the files at the end of FILES (which the
# include file may begin).
#
# tav_cut_from(page head) cuts from page the text from head (a line that
# begins a subsection or paragraph) up to the next line that begins a
# section, subsection or (for a paragraph) a paragraph, and sets cut to it
# without head; cut is empty when page has no head.
function(tav_cut_from head ends)
  set(cut "" PARENT_SCOPE)
  string(FIND "${page}" "${head}" start)
  if(start EQUAL -1)
    return()
  endif()
  string(LENGTH "${head}" head_length)
  math(EXPR body "${start} + ${head_length}")
  string(SUBSTRING "${page}" ${body} -1 rest)
  string(LENGTH "${rest}" end)
  foreach(e ${ends})
    string(FIND "${rest}" "\n${e}" at)
    if(NOT at EQUAL -1 AND at LESS end)
      math(EXPR end "${at} + 1")
    endif()
  endforeach()
  string(SUBSTRING "${rest}" 0 ${end} text)
  string(SUBSTRING "${rest}" ${end} -1 after)
  math(EXPR before "${start} + 1")
  string(SUBSTRING "${page}" 0 ${before} kept)
  set(cut "${text}" PARENT_SCOPE)
  set(page "${kept}${after}" PARENT_SCOPE)
endfunction()
# tav_insert_before(text heads...): text goes before the first of the
# section heads that page has, else at its end.
function(tav_insert_before text)
  string(LENGTH "${page}" at)
  foreach(h ${ARGN})
    string(FIND "${page}" "\n.SH ${h}\n" found)
    if(NOT found EQUAL -1 AND found LESS at)
      math(EXPR at "${found} + 1")
    endif()
  endforeach()
  string(SUBSTRING "${page}" 0 ${at} head)
  string(SUBSTRING "${page}" ${at} -1 tail)
  set(page "${head}${text}${tail}" PARENT_SCOPE)
endfunction()

tav_cut_from("\n.SS \"Exit status:\"\n" ".SH ;.SS ")
if(cut STREQUAL "")
  tav_cut_from("\n.PP\nExit status: " ".SH ;.SS ;.PP\n")
  if(NOT cut STREQUAL "")
    set(cut ".PP\n${cut}")
  endif()
endif()
if(NOT cut STREQUAL "")
  tav_insert_before(".SH \"EXIT STATUS\"\n${cut}" ENVIRONMENT FILES EXAMPLES AUTHOR
    "\"REPORTING BUGS\"" COPYRIGHT "\"SEE ALSO\"")
endif()
# A paragraph that begins with "Environment:" becomes the ENVIRONMENT section,
# or its start when the include file gives one.
tav_cut_from("\n.PP\nEnvironment: " ".SH ;.SS ;.PP\n")
if(NOT cut STREQUAL "")
  string(FIND "${page}" "\n.SH ENVIRONMENT\n" has_environment)
  if(has_environment EQUAL -1)
    tav_insert_before(".SH ENVIRONMENT\n.PP\n${cut}" FILES EXAMPLES AUTHOR
      "\"REPORTING BUGS\"" COPYRIGHT "\"SEE ALSO\"")
  else()
    string(REPLACE "\n.SH ENVIRONMENT\n" "\n.SH ENVIRONMENT\n.PP\n${cut}" page "${page}")
  endif()
endif()
string(REGEX MATCH "\n\\.SS \"Files[^\n]*:\"\n" files_head "${page}")
if(files_head)
  tav_cut_from("${files_head}" ".SH ;.SS ")
  string(FIND "${page}" "\n.SH FILES\n" has_files)
  if(has_files EQUAL -1)
    set(cut ".SH FILES\n${cut}")
  endif()
  tav_insert_before("${cut}" EXAMPLES AUTHOR "\"REPORTING BUGS\"" COPYRIGHT "\"SEE ALSO\"")
endif()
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
