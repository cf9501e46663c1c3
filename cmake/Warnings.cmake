# Our own targets call portavo_warnings(); no third-party code is built here.
option(PORTAVO_WERROR "Treat warnings in our code as errors" OFF)
function(portavo_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                             -Woverloaded-virtual -Wold-style-cast)
    if(PORTAVO_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
