# Run by CPack once a package's files are staged, before the package is made from them.
#
# The .tar.gz: its self-contained marker lists every entry of the package, so that the updater
# knows what the installation folder may hold besides what the program writes there itself.
# The .deb: the runtime's links to the system's Python and Git become relative to where the
# package puts them (a package's links stay inside the root it is unpacked into).
cmake_minimum_required(VERSION 3.25)

set(marker_name lib/korvo-desktop/self-contained)

if(CPACK_GENERATOR STREQUAL "TGZ")
    file(GLOB_RECURSE markers "${CPACK_TEMPORARY_DIRECTORY}/*/${marker_name}"
         "${CPACK_TEMPORARY_DIRECTORY}/${marker_name}")
    list(LENGTH markers count)
    if(NOT count EQUAL 1)
        message(FATAL_ERROR "the staged .tar.gz holds ${count} markers: ${markers}")
    endif()
    string(REGEX REPLACE "/${marker_name}$" "" root "${markers}")
    # Installed by components, each component is staged in a folder of its own and the archive
    # holds them all: the package's entries are those of every component.
    set(roots "${root}")
    if(NOT root STREQUAL CPACK_TEMPORARY_DIRECTORY)
        file(GLOB roots LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
    endif()
    set(entries)
    foreach(component IN LISTS roots)
        if(IS_DIRECTORY "${component}")
            file(GLOB_RECURSE found LIST_DIRECTORIES true RELATIVE "${component}" "${component}/*")
            list(APPEND entries ${found})
        endif()
    endforeach()
    list(REMOVE_DUPLICATES entries)
    list(SORT entries)
    file(READ "${markers}" intro)
    string(REGEX REPLACE "\n$" "" intro "${intro}")
    string(REPLACE "\n" "\n# " intro "${intro}")
    set(text "# ${intro}\n# Every entry of the package, one per line:\n")
    foreach(entry IN LISTS entries)
        string(APPEND text "${entry}\n")
    endforeach()
    file(WRITE "${markers}" "${text}")
elseif(CPACK_GENERATOR STREQUAL "DEB")
    file(GLOB_RECURSE links LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
    foreach(link IN LISTS links)
        if(NOT IS_SYMLINK "${link}")
            continue()
        endif()
        file(READ_SYMLINK "${link}" target)
        if(NOT IS_ABSOLUTE "${target}")
            continue()
        endif()
        # Where the link lands once installed: its path below the staged usr/.
        file(RELATIVE_PATH staged "${CPACK_TEMPORARY_DIRECTORY}" "${link}")
        if(NOT staged MATCHES "(^|/)(usr/.*)$")
            message(FATAL_ERROR "a staged link outside /usr: ${link}")
        endif()
        set(installed "/${CMAKE_MATCH_2}")
        get_filename_component(from "${installed}" DIRECTORY)
        file(RELATIVE_PATH relative "${from}" "${target}")
        file(REMOVE "${link}")
        file(CREATE_LINK "${relative}" "${link}" SYMBOLIC)
    endforeach()
endif()
