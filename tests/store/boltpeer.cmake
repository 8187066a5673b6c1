# The bbolt peer (tests/store/boltpeer), built offline from Debian's packaged
# library; the store's tests and its benchmark both run it.  Sets
# NEVRIK_BOLTPEER to the program's path and defines the target
# store_boltpeer once; leaves NEVRIK_BOLTPEER empty without go.
function(nevrik_store_boltpeer)
  find_program(NEVRIK_GO go)
  if(NOT NEVRIK_GO)
    set(NEVRIK_BOLTPEER "" PARENT_SCOPE)
    return()
  endif()
  set(dir ${CMAKE_BINARY_DIR}/tests/store)
  set(peer ${dir}/boltpeer)
  if(NOT TARGET store_boltpeer)
    add_custom_command(OUTPUT ${peer}
      COMMAND ${CMAKE_COMMAND} -E env GO111MODULE=off GOPATH=/usr/share/gocode
              GOCACHE=${dir}/go-cache GOFLAGS= CGO_ENABLED=0
              ${NEVRIK_GO} build -o ${peer} ./tests/store/boltpeer
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      DEPENDS ${CMAKE_SOURCE_DIR}/tests/store/boltpeer/main.go
      COMMENT "Building the bbolt peer")
    add_custom_target(store_boltpeer ALL DEPENDS ${peer})
  endif()
  set(NEVRIK_BOLTPEER ${peer} PARENT_SCOPE)
endfunction()
