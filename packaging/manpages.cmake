# Manual pages, made at build time by help2man from each program's --help, for the programs in
# CARDLINK_MAN_PROGRAMS. help2man runs the program, so it runs a copy in a folder of its own with
# no site database beside it: a program that took --help for anything else could not start a
# run against a real site there. The version comes from the project, never from asking the
# program. Installed, gzip'd, in PREFIX/share/man/man1/, where man finds them for PREFIX/bin.
find_program(HELP2MAN_EXECUTABLE help2man)
if(NOT HELP2MAN_EXECUTABLE)
  message(FATAL_ERROR "help2man is missing: scripts/setup installs it "
                      "(or configure with -DCARDLINK_MAN_PAGES=OFF to build without manual pages)")
endif()

# The NAME line of each page: what the program does, in a few words.
set(man_name_logharvest "harvest the event logs of a site's card readers into the site database")
set(man_name_cardloader "load the site database's card lists into the site's card readers")
set(man_name_sitedb "read and change a card reader site database")
set(man_name_readersim "simulate network card readers for tests and demonstrations")
set(man_name_readerwatch "listen to every card reader of a site and print its events as they happen")
set(man_name_siteconsole "serve a card reader site to browsers: readers, records, runs and live events")
set(man_name_sitefeed "deliver a card reader site's records, events and reader changes to webhooks, brokers and files")

set(man_dir ${CMAKE_BINARY_DIR}/man)
set(man_pages)
foreach(program IN LISTS CARDLINK_MAN_PROGRAMS)
  if(NOT DEFINED man_name_${program})
    message(FATAL_ERROR "manual page for ${program}: set man_name_${program} in ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  set(stage ${man_dir}/run-${program})
  set(page ${man_dir}/man1/${program}.1)
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${stage} ${man_dir}/man1
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${program}> ${stage}/${program}
    COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
      ${HELP2MAN_EXECUTABLE} --no-info --section=1
        --version-string=${PROJECT_VERSION}
        --name=${man_name_${program}}
        --output=${page}
        ${stage}/${program}
    COMMAND gzip -9nf ${page}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
    DEPENDS ${program}
    COMMENT "Making the manual page of ${program} with help2man"
    VERBATIM)
  list(APPEND man_pages ${page}.gz)
endforeach()
add_custom_target(man_pages ALL DEPENDS ${man_pages})
install(FILES ${man_pages} DESTINATION share/man/man1)
