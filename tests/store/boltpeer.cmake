# The bbolt peer (tests/store/boltpeer), built offline from Debian's packaged
# library; the store's tests and its benchmark both run it.  Sets
# NEVRIK_BOLTPEER to the program's path and defines the target
# store_boltpeer once.  Without go or without the packaged bbolt sources it
# builds nothing: NEVRIK_BOLTPEER is empty and NEVRIK_BOLTPEER_MISSING says
# why, so that only the tests that run the peer skip.
function(nevrik_store_boltpeer)
  set(gopath /usr/share/gocode)
  find_program(NEVRIK_GO go)
  set(why "")
  if(NOT NEVRIK_GO)
    set(why "go is not installed (scripts/setup.sh installs golang-go)")
  elseif(NOT EXISTS ${gopath}/src/go.etcd.io/bbolt/db.go)
    set(why "bbolt's Go sources are not installed (scripts/setup.sh installs golang-github-coreos-bbolt-dev)")
  else()
    execute_process(COMMAND ${NEVRIK_GO} version RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT rc EQUAL 0)
      set(why "${NEVRIK_GO} does not run")
    endif()
  endif()
  if(why)
    if(NOT TARGET store_boltpeer)
      message(STATUS "No bbolt peer: ${why}; the tests that run it skip")
    endif()
    set(NEVRIK_BOLTPEER "" PARENT_SCOPE)
    set(NEVRIK_BOLTPEER_MISSING "${why}" PARENT_SCOPE)
    return()
  endif()
  set(dir ${CMAKE_BINARY_DIR}/tests/store)
  set(peer ${dir}/boltpeer)
  if(NOT TARGET store_boltpeer)
    add_custom_command(OUTPUT ${peer}
      COMMAND ${CMAKE_COMMAND} -E env GO111MODULE=off GOPATH=${gopath}
              GOCACHE=${dir}/go-cache GOFLAGS= CGO_ENABLED=0
              ${NEVRIK_GO} build -o ${peer} ./tests/store/boltpeer
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      DEPENDS ${CMAKE_SOURCE_DIR}/tests/store/boltpeer/main.go
      COMMENT "Building the bbolt peer")
    add_custom_target(store_boltpeer ALL DEPENDS ${peer})
  endif()
  set(NEVRIK_BOLTPEER ${peer} PARENT_SCOPE)
  set(NEVRIK_BOLTPEER_MISSING "" PARENT_SCOPE)
endfunction()
