# Run by ctest before the tests (-DCLEAR=ON: empties DIR) and after them
# (prints the reason each skipped test left in DIR, a file each).
#
# usage: cmake -DDIR=Testing/skipped [-DCLEAR=ON] -P skipped.cmake
if(CLEAR)
    file(REMOVE_RECURSE "${DIR}")
    file(MAKE_DIRECTORY "${DIR}")
    return()
endif()
file(GLOB notes "${DIR}/*")
list(SORT notes)
foreach(note IN LISTS notes)
    file(READ "${note}" reason)
    string(STRIP "${reason}" reason)
    message("skipped: ${reason}")
endforeach()
