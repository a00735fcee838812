# Fails when code under ROOT's shell/ or storage/, storage/os/ left out, includes a header of
# system calls: only the operating system's layer may call the system, so that every call goes
# through its table and every failure comes back as its Status.
# Usage: cmake -DROOT=SOURCE_FOLDER -P refuse_system_headers.cmake
set(system_header "^[ \t]*#[ \t]*include[ \t]*[<\"](unistd\\.h|fcntl\\.h|dirent\\.h|signal\\.h|csignal|poll\\.h|errno\\.h|cerrno|sys/[^>\"]*|linux/[^>\"]*)[>\"]")
file(GLOB_RECURSE sources ${ROOT}/shell/*.h ${ROOT}/shell/*.cc ${ROOT}/storage/*.h
     ${ROOT}/storage/*.cc)
list(FILTER sources EXCLUDE REGEX "/storage/os/")
set(refused "")
foreach(source IN LISTS sources)
  file(STRINGS "${source}" includes REGEX "${system_header}")
  foreach(line IN LISTS includes)
    string(STRIP "${line}" line)
    list(APPEND refused "${source}: ${line}")
  endforeach()
endforeach()
if(refused)
  list(JOIN refused "\n  " listed)
  message(FATAL_ERROR "System calls belong to storage/os/, which wraps them for the rest of "
                      "csvdb; these files include their headers elsewhere:\n  ${listed}")
endif()
